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


def code_filler(size):
    """Filler that compresses about as well as a kernel's code does (a third
    of its size with the payload's filters): ARM instruction words, some in
    basic blocks that recur with a skewed frequency, some fresh, calls
    between functions, which the branch filter turns into repeating
    absolute targets, and a literal now and then."""
    state = 0x2545F491

    def rand():
        nonlocal state
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        return state >> 8

    def instruction():
        r, q = rand(), rand()
        kind = r % 8
        rd, rn, rm = q & 15, (q >> 4) & 15, (q >> 8) & 15
        if kind < 3:    # data processing, register operand with a shift
            op = (0x4, 0xD, 0xA, 0x2, 0x0, 0xC, 0x1, 0xE)[(q >> 12) % 8]
            return 0xE0000000 | (op << 21) | (rn << 16) | (rd << 12) | ((q >> 15) & 0xF80) | rm
        if kind < 5:    # word load or store, small offset
            return 0xE5800000 | ((kind & 1) << 20) | (rn << 16) | (rd << 12) | ((q >> 12) & 0x3F) << 2
        if kind == 5:   # move of a small constant
            return 0xE3A00000 | (rd << 12) | ((q >> 12) & 0xFF)
        if kind == 6:   # short conditional branch
            return 0x0A000000 | ((q >> 12) % 14) << 28 | ((q >> 16) & 0x3F)
        # push or pop
        return (0xE92D4000 if r & 1 else 0xE8BD8000) | (0x3F0 & (r >> 4))

    blocks = [[instruction() for _ in range(4 + rand() % 8)] for _ in range(3000)]
    functions = max(1, size // 2048)
    words = []
    while len(words) * 4 < size:
        r = rand()
        if r % 10 == 0:      # a call: BL to the start of some function
            target = (rand() % functions) * 512
            words.append(0xEB000000 | ((target - len(words) - 2) & 0xFFFFFF))
        elif r % 29 == 0:    # a literal
            words.append(rand() * 2654435761 & 0xFFFFFFFF)
        elif r % 100 < 45:   # code seen once
            words.extend(instruction() for _ in range(4 + rand() % 8))
        else:                # code that recurs
            words.extend(blocks[min(r % 3000, (r >> 9) % 3000)])
    return struct.pack(f"<{len(words)}I", *words)[:size]


def finish(code, filler_override=None, like_code=False):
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
    body = code + (code_filler(size) if like_code else filler(size))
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
    ap.add_argument("--like-code", action="store_true",
                    help="make the filler look like ARM code rather than random bytes")
    args = ap.parse_args(argv)
    with open(args.code, "rb") as f:
        code = f.read()
    try:
        image = finish(code, args.filler, args.like_code)
    except ValueError as e:
        sys.exit(f"mkkernel: {args.code}: {e}")
    with open(args.out, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main(sys.argv[1:])
