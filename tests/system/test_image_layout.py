"""The image as a file: header page, boot header, extension table, PE/COFF
headers and the payload, checked by the inspector against the layout
rules, and the inspector itself checked on images with one fault each."""

import os
import re
import struct

import pytest

import vxelf
import vximage
from conftest import BUILD, ROOT, configure_image, run


def load(paths):
    img_path, elf_path = paths
    img = vximage.load(img_path)
    elf = vxelf.Elf.load(elf_path)
    syms = {s.name: s.value for s in elf.symbols if s.name}
    return img, syms


def test_built_image_obeys_every_layout_rule(image_paths):
    img, syms = load(image_paths)
    vximage.check_layout_symbols(img, syms)
    assert img.problems == []

    d = img.data
    assert d[:2] == b"MZ" and struct.unpack_from("<I", d, 0x3C)[0] == 0x40
    assert img.header["end"] - img.header["start"] == len(d) and len(d) % 512 == 0
    assert syms["image_bss_start"] == len(d)
    assert syms["boot_stack_top"] == syms["image_bss_end"] + 0x1000
    assert syms["boot_heap_end"] == syms["boot_stack_top"] + 0x10000
    # The heap is part of what firmware allocates for the image.
    assert img.pe["SizeOfImage"] >= syms["boot_heap_end"]

    ext = img.ext
    assert struct.unpack_from("<I", d, ext["offset"] + 24)[0] == 0
    assert ext["size_word_offset"] == img.payload["stream_end"]
    assert d[ext["size_word_offset"] - 2:ext["size_word_offset"]] == b"YZ"  # right after the footer


def test_first_two_words_are_a_no_op_pair(image_paths):
    d = vximage.load(image_paths[0]).data
    w0, w1 = struct.unpack_from("<2I", d, 0)
    # eor rD, rN, #imm with rD == rN: applied twice, the register is unchanged.
    for w in (w0, w1):
        assert w >> 20 == 0xE22 and (w >> 16) & 0xF == (w >> 12) & 0xF
    assert w0 == w1


def test_got_holds_only_addresses_inside_the_image(image_paths):
    _, syms = load(image_paths)
    words = [w for _, w in vxelf.Elf.load(image_paths[1]).got_words()]
    # The fix-up moves every word: each is the address of one of these, and
    # nothing else (the linker's reserved words lie outside the range).
    targets = ("payload_start", "payload_end", "heap_start", "heap_end", "heap_alloc_ptr",
               "heap_alloc_count", "xz_crc32_table", "halt_with_message", "output_start",
               "machine_type", "__stack_chk_guard")
    assert sorted(words) == sorted(syms[t] for t in targets)


REGISTER_LEVEL = [".text.boot_entry", ".text.cache_on", ".text.cache_dispatch", ".text.cache_off",
                  ".text.cache_flush", ".text.hyp_reentry", ".text.kernel_entry",
                  ".text.enter_from_uefi"]


def test_gaps_in_the_register_level_code_are_nops(image_paths):
    """Alignment between the register-level sections (before the vectors,
    for instance) is filled with mov r0, r0, not with some other
    instruction that a fall-through would run."""
    img_path, elf_path = image_paths
    placed = []
    with open(os.path.splitext(elf_path)[0] + ".map") as f:
        lines = f.read().splitlines()
    for i, ln in enumerate(lines[:-1]):
        if ln.strip() in REGISTER_LEVEL and ln.startswith(" .text."):
            addr, size = lines[i + 1].split()[:2]
            placed.append((int(addr, 16), int(size, 16)))
    assert len(placed) >= 7, placed
    elf = vxelf.Elf.load(elf_path)
    for (a, n), (b, _) in zip(placed, placed[1:]):
        for addr in range(a + n, b, 4):
            assert struct.unpack("<I", elf.read(addr, 4))[0] == vximage.NOP, hex(addr)


CORRUPTIONS = [
    # (offset, new little-endian word, fragment of the inspector's complaint)
    (0x00, 0xE1A00000, "no MZ signature"),
    (0x20, 0xEA000000, "branch to boot_entry"),
    (0x2C, 0x1234, "boot header end"),
    (0x3C, 0x80, "e_lfanew"),
    (0x56, 0x0307, "RELOCS_STRIPPED"),
    (0xC0, 0x1000, "data directory"),
    (0x90, 0x1000, "SizeOfImage"),
]


@pytest.mark.parametrize("offset,word,complaint", CORRUPTIONS)
def test_inspector_names_a_broken_field(image_paths, tmp_path, offset, word, complaint):
    data = bytearray(open(image_paths[0], "rb").read())
    size = 2 if offset == 0x56 else 4
    data[offset:offset + size] = word.to_bytes(size, "little")
    bad = tmp_path / "bad.img"
    bad.write_bytes(data)
    r = run(["python3", os.path.join(ROOT, "tools", "vximg"), "check", str(bad)])
    assert r.returncode == 1
    assert complaint in r.stderr


def test_inspector_finds_a_size_word_that_disagrees(image_paths, tmp_path):
    img = vximage.load(image_paths[0])
    data = bytearray(img.data)
    off = img.ext["size_word_offset"]
    data[off:off + 4] = (img.payload["decoded_size"] + 1).to_bytes(4, "little")
    bad = tmp_path / "bad.img"
    bad.write_bytes(data)
    assert "size word" in " ".join(vximage.load(str(bad)).problems)


def test_own_kernel_and_bss_size(tmp_path):
    kernel = tmp_path / "kernel.bin"
    kernel.write_bytes(os.urandom(1000) + bytes(300000) + b"end")
    build = str(tmp_path / "build")
    r = configure_image(build, f"-DVX_KERNEL={kernel}", "-DVX_KERNEL_BSS=0x38ddc")
    assert r.returncode == 0, r.stdout + r.stderr
    img = vximage.load(os.path.join(build, "vexal.img"))
    assert img.problems == []
    assert img.payload["decoded"] == kernel.read_bytes()
    assert img.ext["kernel_bss"] == 0x38DDC
    assert img.payload["filters"] == ["ARM", "LZMA2"] and img.payload["check"] == "CRC32"
    assert img.payload["dict_size"] == 32 << 20


@pytest.mark.parametrize("kind", ["missing", "empty"])
def test_unusable_kernel_is_refused(tmp_path, kind):
    kernel = tmp_path / "kernel.bin"
    if kind == "empty":
        kernel.write_bytes(b"")
    build = tmp_path / "b"
    r = run(["make", f"BUILD={build}", f"KERNEL={kernel}", "image"])
    assert r.returncode != 0
    assert ("does not exist" if kind == "missing" else "is empty") in r.stdout + r.stderr
    assert not (build / "vexal.img").exists()
    assert not (build / "arm" / "vexal.img").exists()


STUB_INITIAL_VALUES = {
    # The EFI stub runs without BSS: each of its variables starts with the
    # value the image stores for it, zero included.
    "log_level": (4, 7), "opt_nokaslr": (1, 1), "opt_noinitrd": (1, 0), "opt_novamap": (1, 0),
    "opt_nochunk": (1, 0), "opt_disable_pci_dma": (1, 0), "opt_efi_clear_flag": (1, 0),
    "system_table": (4, 0),
}


@pytest.mark.parametrize("name", sorted(STUB_INITIAL_VALUES))
def test_stub_variables_start_with_their_stored_values(image_paths, name):
    elf = vxelf.Elf.load(image_paths[1])
    size, value = STUB_INITIAL_VALUES[name]
    sym = elf.symbol(name)
    assert elf.section(".data").addr <= sym.value < elf.symbol("image_data_end").value
    assert int.from_bytes(elf.read(sym.value, size), "little") == value


STRING_ROUTINES = ["memcpy", "memmove", "memset", "memcmp", "memchr", "strlen", "strnlen",
                   "strcmp", "strchr", "strrchr"]


def test_string_routines_touch_memory_a_byte_at_a_time(image_paths):
    """They run on every road, also where an unaligned word access faults
    or reaches a device; a compiler that merged the byte loops into word
    or doubleword accesses would break that."""
    out = run(["arm-none-eabi-objdump", "-d", "--no-show-raw-insn", image_paths[1]]).stdout
    seen = set()
    current = None
    for ln in out.splitlines():
        if ln.endswith(">:"):
            current = ln.split("<")[1][:-2]
            continue
        if current not in STRING_ROUTINES or "\t" not in ln:
            continue
        seen.add(current)
        mnemonic = ln.split("\t")[1].split()[0]
        if mnemonic[:3] in ("ldr", "str", "ldm", "stm", "vld", "vst"):
            assert re.fullmatch(r"(ldr|str)b(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)?",
                                mnemonic), f"{current}: {ln.strip()}"
    assert seen == set(STRING_ROUTINES)
