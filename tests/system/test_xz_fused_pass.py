"""The XZ layer's fused pass on the target: the image's assembler pass
against the C pass (xz_pass_probe/) on a Cortex-A15 and on the ARMv5TE
ARM926, and the faster check still catching what only it can catch: a
flipped byte of data that LZMA2 stores as it is, and a flipped CRC32 field.
Both end in halt_with_message with "XZ-compressed data is corrupt", after
the assembler pass ran."""

import os
import random
import struct
import subprocess
import zlib

import pytest

import qemu
import vximage
from conftest import BUILD, configure_image

PROBE_DIR = os.path.join(qemu.HERE, "xz_pass_probe")
ROOT = qemu.ROOT
PROBE_SOURCES = [
    (os.path.join(PROBE_DIR, "start.S"), []),
    (os.path.join(PROBE_DIR, "probe.cpp"), []),
    (os.path.join(ROOT, "boot", "xz", "arm_crc32_pass.S"), []),
    (os.path.join(ROOT, "boot", "xz", "crc32.cpp"), []),
    # The C pass under a name of its own, beside the assembler one.
    (os.path.join(ROOT, "boot", "xz", "arm_crc32_pass.cpp"), ["-Dxz_arm_crc32_pass=c_arm_crc32_pass"]),
]
# The image's code flags: ARMv5TE, position-independent, freestanding.
CODE_FLAGS = ["-marm", "-march=armv5te", "-mfloat-abi=soft", "-fno-short-enums", "-ffreestanding",
              "-fno-builtin", "-nostdlib", "-fPIC", "-fno-stack-protector", "-fno-common",
              "-fno-tree-loop-distribute-patterns", "-O2", "-Wall", "-Wextra", f"-I{ROOT}"]
CXX_FLAGS = ["-std=c++20", "-fno-exceptions", "-fno-rtti", "-fno-threadsafe-statics"]
CORRUPT = "XZ-compressed data is corrupt"


def build_probe(directory, link_address):
    gcc = qemu._arm_tool("gcc")
    objs = []
    for src, extra in PROBE_SOURCES:
        obj = os.path.join(directory, os.path.basename(src) + ".o")
        lang = CXX_FLAGS if src.endswith(".cpp") else []
        r = subprocess.run([gcc, *CODE_FLAGS, *lang, *extra, "-c", src, "-o", obj],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        objs.append(obj)
    elf = os.path.join(directory, "probe.elf")
    r = subprocess.run([gcc, "-marm", "-march=armv5te", "-nostdlib", "-static", "-e", "_start",
                        f"-Wl,-Ttext={link_address:#x}", "-Wl,--build-id=none", *objs, "-lgcc",
                        "-o", elf], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return elf


@pytest.mark.parametrize("machine,cpu,link_address", [
    ("virt", "cortex-a15", 0x41000000),
    ("integratorcp", "arm926", 0x00100000),
])
def test_assembler_pass_agrees_with_the_c_pass(tmp_path, machine, cpu, link_address):
    elf = build_probe(str(tmp_path), link_address)
    r = qemu.run(qemu.command(machine, cpu=cpu, image=elf, workdir=str(tmp_path)), timeout=120)
    assert not r.timed_out, str(r)
    assert r.all("mismatch") == [], str(r)
    assert r.num("spans") > 0 and r.num("mismatches") == 0, str(r)
    assert r.returncode == 0, str(r)


# ---- Corrupt payloads --------------------------------------------------------

def noise_with_bls(size=28 << 10, every=32, seed=7):
    """Bytes that LZMA2 cannot compress, and so stores in uncompressed
    chunks, with a BL as every EVERY-th word for the converter."""
    data = bytearray(random.Random(seed).randbytes(size))
    for i in range(0, size - 3, 4 * every):
        data[i + 3] = 0xEB
    return bytes(data)


def stream_fields(stream):
    """(offset of the first byte of data in an uncompressed LZMA2 chunk, its
    length, offset of the block's CRC32 field) in a one-block .xz stream."""
    block = 12
    pos = block + (stream[block] + 1) * 4
    stored = None
    while True:
        control = stream[pos]
        if control == 0x00:
            pos += 1
            break
        if control in (0x01, 0x02):
            size = struct.unpack(">H", stream[pos + 1:pos + 3])[0] + 1
            if stored is None:
                stored = (pos + 3, size)
            pos += 3 + size
        else:
            assert control >= 0x80, f"control byte {control:#x}"
            packed = struct.unpack(">H", stream[pos + 3:pos + 5])[0] + 1
            pos += (6 if control >= 0xC0 else 5) + packed
    pos += -(pos - block) % 4   # block padding
    assert stored is not None, "the kernel left LZMA2 nothing to store uncompressed"
    return stored[0], stored[1], pos


@pytest.fixture(scope="module")
def noisy_road(tmp_path_factory):
    """(image, ELF, payload fields) of an image around noise_with_bls()."""
    kernel = noise_with_bls()
    path = tmp_path_factory.mktemp("noisy") / "kernel.bin"
    path.write_bytes(kernel)
    d = os.path.join(BUILD, "arm-noisy-kernel")
    r = configure_image(d, f"-DVX_KERNEL={path}")
    assert r.returncode == 0, r.stdout + r.stderr
    img_path, elf = os.path.join(d, "vexal.img"), os.path.join(d, "vexal.elf")
    img = vximage.load(img_path)
    assert img.payload["decoded"] == kernel
    start = img.payload["start"]
    stream = img.data[start:start + img.payload["stream_size"]]
    data_at, data_len, check_at = stream_fields(stream)
    # The field found is the block's check: the standard CRC32 of the kernel.
    assert struct.unpack("<I", stream[check_at:check_at + 4])[0] == zlib.crc32(kernel)
    return img_path, elf, len(kernel), start + data_at, data_len, start + check_at


def boot_traced(img_path, elf, kernel_size, tmp_path):
    syms = qemu.elf_symbols(elf)
    load, run = 0x40010000, 0x40008000
    # The kernel ends below the fix-up point: the image runs where it was
    # loaded, so breakpoints on the loaded image are the ones that run.
    assert run + kernel_size <= load + syms["boot_fixup_and_decompress"]
    points = {"xz_arm_crc32_pass": load + syms["xz_arm_crc32_pass"],
              "halt_with_message": load + syms["halt_with_message"], "kernel": run}
    cmd = qemu.command("virt", cpu="cortex-a15", image=img_path, workdir=str(tmp_path))
    t = qemu.trace_breakpoints(cmd, points, timeout=60, stop_at={"halt_with_message", "kernel"})
    return [(h.name, h.text if h.name == "halt_with_message" else None) for h in t.hits], t


@pytest.mark.parametrize("spoil", [None, "stored_data", "check_field"])
def test_the_check_catches_what_lzma2_cannot(noisy_road, tmp_path, spoil):
    img_path, elf, kernel_size, data_at, data_len, check_at = noisy_road
    if spoil is not None:
        data = bytearray(vximage.load(img_path).data)
        data[data_at + data_len // 2 if spoil == "stored_data" else check_at + 1] ^= 0x10
        img_path = str(tmp_path / "spoiled.img")
        with open(img_path, "wb") as f:
            f.write(data)
    hits, t = boot_traced(img_path, elf, kernel_size, tmp_path)
    passes = [h for h in hits if h[0] == "xz_arm_crc32_pass"]
    assert passes, t.gdb_output
    end = ("kernel", None) if spoil is None else ("halt_with_message", CORRUPT)
    assert hits == passes + [end], t.gdb_output
