"""A payload of several XZ blocks on the target. The block size is odd, so
block k starts at decoded offset k * BLOCK_SIZE and the later blocks start
at every offset modulo 4 in turn. The fused pass loads words with LDM, which
no core here does at an unaligned address (the ARM926 has no unaligned word
loads at all): it may only run on a block that starts on a word of the
output; the others take the converter and the byte-wise check. QEMU's gdb stub shows which pass ran over which bytes; the test
kernel shows that all of them arrived intact.

The build makes one-block payloads, so the test compresses the kernel
itself (the payload's filter chain and check, and --block-size) and splices
the stream into an image built around a kernel of random bytes, whose
payload is at least as long: the rest of that payload's place is stream
padding, then the size word."""

import lzma
import os
import pathlib
import random
import struct
import subprocess

import pytest

import qemu
import vximage
from conftest import BUILD, configure_image

# One worker builds and splices the image for both boots.
pytestmark = pytest.mark.xdist_group("xz-blocks")

# The test kernel's code (real BLs) fills about the first five blocks, its random
# filler the rest, and it still decodes below the fix-up point.
BLOCK_SIZE = 4097
FILLER = 8192
XZ_BLOCKS = ["xz", "--check=crc32", "--arm", "--lzma2=preset=9e,dict=32MiB", "-T1",
             f"--block-size={BLOCK_SIZE}", "-c"]
LOAD_OFFSET, RUN_OFFSET = 0x10000, 0x8000   # where QEMU loads a raw image; the kernel's place
BL_TOP = 0xEB                               # top byte of an unconditional BL
DATA_ABORT_VECTOR = 0x10


def block_starts(stream):
    """[(decoded offset, decoded size)] of a one-stream .xz file's blocks, from
    its index (the footer's backward size says where that begins)."""
    assert stream[-2:] == b"YZ"
    backward = (struct.unpack_from("<I", stream, len(stream) - 8)[0] + 1) * 4
    p = len(stream) - 12 - backward
    assert stream[p] == 0x00, "no index indicator"
    count, p = vximage.read_vli(stream, p + 1)
    blocks, at = [], 0
    for _ in range(count):
        _, p = vximage.read_vli(stream, p)  # unpadded size
        size, p = vximage.read_vli(stream, p)
        blocks.append((at, size))
        at += size
    return blocks


def converted_words(block):
    """Words that the branch converter rewrites: at block offsets that are
    multiples of 4, top byte that of a BL."""
    return sum(1 for i in range(0, len(block) - 3, 4) if block[i + 3] == BL_TOP)


def kernel_bls(kernel, start, size):
    """BL instructions of the kernel (on its own word grid) inside a block."""
    first = start + -start % 4
    return sum(1 for i in range(first, start + size - 3, 4) if kernel[i + 3] == BL_TOP)


@pytest.fixture(scope="module")
def blocks_road(standalone_kernel):
    """(image, ELF, kernel, [(block start, size)]) of an image whose payload
    is the test kernel in blocks of BLOCK_SIZE."""
    kernel_path, _ = standalone_kernel(FILLER)
    with open(kernel_path, "rb") as f:
        kernel = f.read()
    r = subprocess.run(XZ_BLOCKS, input=kernel, capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    stream = r.stdout
    blocks = block_starts(stream)
    assert blocks == [(at, min(BLOCK_SIZE, len(kernel) - at))
                      for at in range(0, len(kernel), BLOCK_SIZE)]
    # Blocks start at all four offsets modulo 4, and a later one on a word again.
    assert {at % 4 for at, _ in blocks} == {0, 1, 2, 3} and blocks[4][0] % 4 == 0
    # The converter has BLs to turn back in the first block (kernel code)
    # and in a misaligned one (in the random filler); the misaligned blocks
    # over the kernel's code hold BLs off their block's word grid, which must
    # stay as they are.
    misaligned = [b for b in blocks if b[0] % 4 != 0]
    assert converted_words(kernel[:BLOCK_SIZE])
    assert any(converted_words(kernel[at:at + n]) for at, n in misaligned)
    assert all(kernel_bls(kernel, at, n) for at, n in misaligned[:3])

    # The carrier's payload: random bytes stay stored, so it is at least as
    # long. Rewritten only when it changes, so that a second run builds nothing.
    d = os.path.join(BUILD, "arm-xz-blocks")
    os.makedirs(d, exist_ok=True)
    carrier = pathlib.Path(d, "carrier-kernel.bin")
    filling = random.Random(11).randbytes(len(stream))
    if not carrier.exists() or carrier.read_bytes() != filling:
        carrier.write_bytes(filling)
    r = configure_image(d, f"-DVX_KERNEL={carrier}")
    assert r.returncode == 0, r.stdout + r.stderr
    elf = os.path.join(d, "vexal.elf")
    syms = qemu.elf_symbols(elf)
    start, end = syms["payload_start"], syms["payload_end"]
    padding = end - start - 4 - len(stream)
    assert padding >= 0 and padding % 4 == 0, (end - start, len(stream))
    with open(os.path.join(d, "vexal.img"), "rb") as f:
        image = bytearray(f.read())
    image[start:end] = stream + bytes(padding) + struct.pack("<I", len(kernel))
    path = os.path.join(d, "vexal-blocks.img")
    with open(path, "wb") as f:
        f.write(image)
    # What the image now carries is the kernel, then stream padding and the size.
    dec = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
    assert dec.decompress(bytes(image[start:end])) == kernel
    assert dec.unused_data == bytes(padding) + struct.pack("<I", len(kernel))
    return path, elf, kernel, blocks


def routine_at(syms, offset):
    """name+0x.. of the image's symbol at or below OFFSET."""
    name = max((v, n) for n, v in syms.items() if v <= offset)[1]
    return f"{name}+{offset - syms[name]:#x}"


def tiles(pieces, start, size):
    """The (offset, length) pieces cover [start, start + size) in order."""
    at = start
    for off, n in pieces:
        if off != at:
            return False
        at += n
    return at == start + size


@pytest.mark.parametrize("machine,cpu", [("versatilepb", None), ("virt", "cortex-a15")])
def test_only_blocks_on_a_word_take_the_fused_pass(blocks_road, tmp_path, machine, cpu):
    img, elf, kernel, blocks = blocks_road
    syms = qemu.elf_symbols(elf)
    ram = qemu.RAM_START[machine]
    load, run = ram + LOAD_OFFSET, ram + RUN_OFFSET
    # The kernel ends below the fix-up point: the image decodes where it was
    # loaded, so the breakpoints on the loaded image are the ones that run.
    assert run + len(kernel) <= load + syms["boot_fixup_and_decompress"]
    points = {n: load + syms[n] for n in ("xz_arm_crc32_pass", "xz_crc32", "halt_with_message")}
    points["kernel"] = run
    # Nothing installs vectors before the kernel: a data abort (a misaligned
    # LDM) lands on the reset-time low vector, which is not used otherwise.
    points["data_abort"] = DATA_ABORT_VECTOR
    cmd = qemu.command(machine, cpu=cpu, image=img, workdir=str(tmp_path))
    t = qemu.trace_breakpoints(cmd, points, timeout=30, stop_at={"halt_with_message", "data_abort"},
                               regs=("r1", "r2", "lr"))
    aborts = [routine_at(syms, h.regs["lr"] - 8 - load) for h in t.hits if h.name == "data_abort"]
    assert aborts == [], f"data abort in {aborts}"
    assert [h.text for h in t.hits if h.name == "halt_with_message"] == []
    r = t.report
    assert r.finished and r["image"] == "intact", str(r) + t.gdb_output
    assert r.num("image_size") == len(kernel)
    assert t.names().count("kernel") == 1 and t.names()[-1] == "kernel", t.gdb_output

    # Each pass's spans over the output, as (block offset, length, pos).
    fused = [(h.r0 - run, h.regs["r1"], h.regs["r2"]) for h in t.hits
             if h.name == "xz_arm_crc32_pass"]
    bytewise = [(h.r0 - run, h.regs["r1"]) for h in t.hits
                if h.name == "xz_crc32" and run <= h.r0 < run + len(kernel)]
    seen, want = [], []
    for at, n in blocks:
        f = [(off, m) for off, m, _ in fused if at <= off < at + n]
        b = [(off, m) for off, m in bytewise if at <= off < at + n]
        seen.append((at, "fused" if tiles(f, at, n) and not b else
                     "byte-wise" if tiles(b, at, n) and not f else f"fused {f}, byte-wise {b}"))
        want.append((at, "fused" if (run + at) % 4 == 0 else "byte-wise"))
    assert seen == want
    # The fused pass gets word-aligned spans and each span's offset in its block.
    assert all((run + off) % 4 == 0 and pos == off % BLOCK_SIZE for off, _, pos in fused), fused
