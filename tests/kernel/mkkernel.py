#!/usr/bin/env python3
"""Finishes the test kernel: appends the pseudo-random filler that the header
asks for and a table of CRC-32s, one per block of the image before the
table, followed by the CRC-32 of the table itself, and fills in the header
words that describe them.

The filler is a function of its size only, so every build of a given size
gives the same bytes."""

import argparse
import hashlib
import struct
import sys
import zlib

HEADER = 4                # the header follows the branch at offset 0
MAGIC = 0x4B545856        # "VXTK"
# Word offsets inside the header.
IMAGE_SIZE, TABLE_OFFSET, BLOCK_SIZE, FILLER_SIZE, FILLER_OFFSET = 1, 2, 3, 4, 5


def filler(size):
    return hashlib.shake_128(b"vexal test kernel filler").digest(size) if size else b""


def finish(code, filler_override=None):
    """Returns the finished image for the code (the kernel ELF as a raw binary)."""
    code = bytearray(code)
    words = list(struct.unpack_from("<7I", code, HEADER))
    if words[0] != MAGIC:
        raise ValueError("no test-kernel header at offset 4")
    if any(words[i] for i in (IMAGE_SIZE, TABLE_OFFSET, FILLER_OFFSET)):
        raise ValueError("the header is already filled in")
    block = words[BLOCK_SIZE]
    if block < 64 or block & (block - 1):
        raise ValueError(f"block size {block} is not a power of two of at least 64")
    size = words[FILLER_SIZE] if filler_override is None else filler_override

    code += bytes(-len(code) % 4)
    words[FILLER_OFFSET] = len(code)
    words[FILLER_SIZE] = size
    body = code + filler(size)
    body += bytes(-len(body) % 4)
    blocks = (len(body) + block - 1) // block
    words[TABLE_OFFSET] = len(body)
    words[IMAGE_SIZE] = len(body) + 4 * blocks + 4
    struct.pack_into("<7I", body, HEADER, *words)

    table = b"".join(struct.pack("<I", zlib.crc32(body[i:i + block]))
                     for i in range(0, len(body), block))
    return bytes(body + table + struct.pack("<I", zlib.crc32(table)))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("code", help="the kernel ELF as a raw binary")
    ap.add_argument("out", help="the finished kernel image")
    ap.add_argument("--filler", type=int, help="override the header's filler size")
    args = ap.parse_args(argv)
    with open(args.code, "rb") as f:
        code = f.read()
    try:
        image = finish(code, args.filler)
    except ValueError as e:
        sys.exit(f"mkkernel: {args.code}: {e}")
    with open(args.out, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main(sys.argv[1:])
