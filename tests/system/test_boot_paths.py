"""Paths of the boot-loader road that only QEMU's gdb stub tells apart: the
bounds of the self-relocation test and of the early-cache window, an image
at its link address, a HYP boot whose vectors follow the copy, the
stack-protector slot that libfdt reads before the fix-up, and a payload
that cannot be decoded."""

import os

import pytest

import qemu
import vxelf
import vximage
from conftest import BUILD, carried_kernel, configure_image

POINTS = ["boot_restart", "boot_fixup_and_decompress", "cache_on", "hyp_set_vectors",
          "jump_to_kernel", "halt_with_message"]


@pytest.fixture(scope="module")
def bound_road(road, tmp_path_factory):
    """An image whose kernel size is congruent to the fix-up point modulo
    32, so that a 32-byte aligned load can put the kernel's end exactly on
    the fix-up point. The test kernel checks only its own declared size,
    so padding it keeps it intact."""
    syms = qemu.elf_symbols(road[1])
    kernel = carried_kernel(road[0])
    kernel += bytes((syms["boot_fixup_and_decompress"] - len(kernel)) % 32)
    path = tmp_path_factory.mktemp("bound") / "kernel.bin"
    path.write_bytes(kernel)
    d = os.path.join(BUILD, "arm-bound-kernel")
    r = configure_image(d, f"-DVX_KERNEL={path}")
    assert r.returncode == 0, r.stdout + r.stderr
    elf = os.path.join(d, "vexal.elf")
    assert qemu.elf_symbols(elf)["boot_fixup_and_decompress"] == syms["boot_fixup_and_decompress"]
    return os.path.join(d, "vexal.img"), elf, len(kernel)


def high_ram_tree(base, size=0x8000000):
    return (f'/dts-v1/;\n/ {{ #address-cells = <1>; #size-cells = <1>;\n'
            f'  memory@0 {{ device_type = "memory"; reg = <{base:#x} {size:#x}>; }}; }};\n')


def trace_road(road, tmp_path, machine, load, run, r2=0, blobs=(), memory=128, loader_at=None,
               fill=None):
    """Routines of the image as loaded that ran, in order, up to the kernel
    entry. Breakpoints sit only on the loaded image, not on its copy: a copy
    a few hundred bytes further on would put them on unrelated code of the
    original. A boot that relocates never reaches the loaded image's own
    fix-up point, yet still enters the kernel."""
    img, elf, _ = road
    syms = qemu.elf_symbols(elf)
    loader = qemu.Loader(load, r2=r2, fill=fill,
                         addr=qemu.RAM_START[machine] + 0x100 if loader_at is None else loader_at)
    cmd = qemu.command(machine, image=img, loader=loader, blobs=list(blobs), memory=memory,
                       workdir=str(tmp_path))
    points = {n: load + syms[n] for n in POINTS}
    points["kernel"] = run
    t = qemu.trace_breakpoints(cmd, points, timeout=90, stop_at={"halt_with_message"})
    names = t.names()
    assert names[-1] == "kernel", names
    assert t.report.finished and t.report["image"] == "intact", str(t.report)
    assert t.report.num("run_address") == run
    return names


# Run address for trace_high_ram: the tree's RAM start + 0x8000.
HIGH_RUN = 0x68008000


def trace_high_ram(road, tmp_path, load):
    """trace_road on vexpress-a9 with 1 GiB and a tree whose only bank starts
    at 0x68000000, above the image: the kernel runs at HIGH_RUN."""
    tree = qemu.compile_dts(high_ram_tree(0x68000000), str(tmp_path))
    return trace_road(road, tmp_path, "vexpress-a9", load, HIGH_RUN, r2=0x9F000000,
                      blobs=[(tree, 0x9F000000)], memory=1024)


# vexpress-a9 (RAM from 0x60000000); with no tree the run address is 0x60008000.
@pytest.mark.parametrize("past,copies", [(0, False), (32, True)])
def test_a_kernel_ending_at_the_fix_up_point_needs_no_copy(bound_road, tmp_path, past, copies):
    run = 0x60008000
    syms = qemu.elf_symbols(bound_road[1])
    load = run + bound_road[2] - syms["boot_fixup_and_decompress"] - past
    assert load % 32 == 0
    names = trace_road(bound_road, tmp_path, "vexpress-a9", load, run)
    assert ("boot_fixup_and_decompress" not in names) == copies, names


@pytest.fixture(scope="module")
def padded_road(road, tmp_path_factory):
    """padded_road(r): an image with a few bytes of BSS added so that its
    BSS, and so its stack top, ends r bytes past a multiple of 32. That lets
    a 32-byte aligned load put the run address exactly on a bound that is
    measured from the stack top or the end of BSS."""
    built = {}

    def build(residue):
        if residue not in built:
            bss_end = qemu.elf_symbols(road[1])["image_bss_end"]
            src = tmp_path_factory.mktemp("bss-pad") / "pad.S"
            src.write_text(f'\t.section .bss.pad, "aw", %nobits\n'
                           f'\t.space {(residue - bss_end) % 32}\n')
            d = os.path.join(BUILD, f"arm-bss-pad-{residue}")
            r = configure_image(d, f"-DVX_TEST_EXTRA_POST_FIXUP={src}")
            assert r.returncode == 0, r.stdout + r.stderr
            elf = os.path.join(d, "vexal.elf")
            assert qemu.elf_symbols(elf)["image_bss_end"] % 32 == residue
            built[residue] = os.path.join(d, "vexal.img"), elf, road[2]
        return built[residue]
    return build


# The kernel lies wholly above the image, and only its distance R - T from
# the stack top decides. The
# bound is inclusive: 0x14000 needs no copy; 0x13ff8 does, as the page
# directory below R would cover the heap's last 8 bytes.
@pytest.mark.parametrize("residue,distance,copies", [
    (0, 0x14000, False), (0, 0x13FE0, True), (8, 0x13FF8, True), (8, 0x14018, False)])
def test_a_run_address_clear_of_heap_and_directory_needs_no_copy(padded_road, tmp_path, residue,
                                                                 distance, copies):
    img = padded_road(residue)
    load = HIGH_RUN - distance - qemu.elf_symbols(img[1])["boot_stack_top"]
    assert load % 32 == 0
    names = trace_high_ram(img, tmp_path, load)
    assert ("boot_fixup_and_decompress" not in names) == copies, names
    # The run address lies above this code and within reach of its page
    # directory: the caches go on only at the fix-up point, of the copy when
    # there is one.
    expected = ["boot_restart", "kernel"] if copies else [
        "boot_restart", "boot_fixup_and_decompress", "cache_on", "jump_to_kernel", "kernel"]
    assert names[names.index("boot_restart"):] == expected, names
    assert "cache_on" not in names[:names.index("boot_restart")], names


# The run address lies above the image and clear of it; only its distance
# from the end of BSS decides.
@pytest.mark.parametrize("short,deferred", [(0, False), (32, True)])
def test_early_caches_wait_up_to_the_end_of_the_window(padded_road, tmp_path, short, deferred):
    img = padded_road(8)
    load = HIGH_RUN - qemu.elf_symbols(img[1])["image_bss_end"] - 0x103FF8 + short
    assert load % 32 == 0
    names = trace_high_ram(img, tmp_path, load)
    assert names == (["boot_restart", "boot_fixup_and_decompress", "cache_on"] if deferred else
                     ["cache_on", "boot_restart", "boot_fixup_and_decompress"]) + [
        "jump_to_kernel", "kernel"]


def test_an_image_at_its_link_address_boots(road, tmp_path):
    """Loaded at address 0 the load offset is 0 and the fix-up leaves the
    GOT as linked, but still clears BSS (dirty here). The tree's only bank
    starts at 32 MiB, so the kernel goes there, far above the image, and
    nothing is copied."""
    tree = qemu.compile_dts(high_ram_tree(0x2000000, 0x4000000),
                            str(tmp_path))
    dirty = qemu.elf_symbols(road[1])["image_data_end"]
    names = trace_road(road, tmp_path, "versatilepb", 0, 0x2008000, r2=0x7000000,
                       blobs=[(tree, 0x7000000)], loader_at=0x100000,
                       fill=(dirty, dirty + 0x20000, 0xA5A5A5A5))
    assert names == ["cache_on", "boot_restart", "boot_fixup_and_decompress", "jump_to_kernel",
                     "kernel"], names


def test_hyp_vectors_follow_the_copy(big_road, tmp_path):
    img, elf, size = big_road
    syms = qemu.elf_symbols(elf)
    load, run = 0x40010000, 0x40008000
    offset = qemu.copy_offset(syms, load, run, size)
    cmd = qemu.command("virt,virtualization=on", cpu="cortex-a15", image=img, workdir=str(tmp_path))
    t = qemu.trace_breakpoints(cmd, qemu.road_points(syms, POINTS, load, offset), timeout=90,
                               stop_at={"halt_with_message", "halt_with_message@copy"})
    calls = [h for h in t.hits if h.name.startswith("hyp_set_vectors")]
    # Before the copy: the copy's stub vectors; at the end: the re-entry vectors.
    assert [(h.name, h.r0) for h in calls] == [
        ("hyp_set_vectors", load + syms["hyp_stub_vectors"] + offset),
        ("hyp_set_vectors@copy", load + syms["hyp_reentry_vectors"] + offset)]
    r = t.report
    assert r.finished and r["image"] == "intact"
    assert r.num("cpsr") & 0x1F == 0x1A
    assert r.num("hsctlr") & 0x5 == 0


def test_libfdt_reads_the_guard_itself_before_the_fix_up(road, tmp_path):
    """Before the fix-up the GOT still holds link addresses, so libfdt's
    guard slot would send its canary loads below the image, where any word
    passes. While the memory-start check runs the slot must point at the
    guard as loaded; it must hold its link address again when the fix-up
    moves the GOT, and the guard as loaded after that."""
    img, elf_path, _ = road
    syms = qemu.elf_symbols(elf_path)
    slot = next(a for a, w in vxelf.Elf.load(elf_path).got_words() if w == syms["__stack_chk_guard"])
    load, run = 0x40010000, 0x40008000
    points = {n: load + syms[n] for n in ("check_mem_start", "boot_fixup_and_decompress",
                                           "jump_to_kernel")}
    points["kernel"] = run
    cmd = qemu.command("virt", cpu="cortex-a15", image=img, workdir=str(tmp_path))
    t = qemu.trace_breakpoints(cmd, points, timeout=60, stop_at={"kernel"},
                               peek={"slot": load + slot})
    guard = syms["__stack_chk_guard"]
    assert [(h.name, h.words["slot"]) for h in t.hits] == [
        ("check_mem_start", load + guard), ("boot_fixup_and_decompress", guard),
        ("jump_to_kernel", load + guard), ("kernel", load + guard)], t.gdb_output


@pytest.mark.parametrize("spoil,message", [
    ("magic", "Input is not in the XZ format (wrong magic bytes)"),
    ("data", "XZ-compressed data is corrupt"),
])
def test_an_undecodable_payload_halts_before_the_kernel(road, tmp_path, spoil, message):
    img_path, elf, _ = road
    img = vximage.load(img_path)
    data = bytearray(img.data)
    p = img.payload
    data[p["start"] if spoil == "magic" else p["start"] + p["stream_size"] // 2] ^= 0x55
    bad = tmp_path / "bad.img"
    bad.write_bytes(data)
    syms = qemu.elf_symbols(elf)
    load, run = 0x40010000, 0x40008000
    points = {"halt_with_message": load + syms["halt_with_message"], "kernel": run}
    cmd = qemu.command("virt", cpu="cortex-a15", image=str(bad), workdir=str(tmp_path))
    t = qemu.trace_breakpoints(cmd, points, timeout=60, stop_at={"halt_with_message", "kernel"})
    assert [(h.name, h.text) for h in t.hits] == [("halt_with_message", message)]
