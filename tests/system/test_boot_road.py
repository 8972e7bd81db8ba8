"""The boot-loader road end to end: QEMU (or the tests' own loader) starts
the image, the image brings up the test kernel, and the kernel reports what
it found: its run address, the registers and mode of the entry contract,
its own bytes intact, and the page directory its boot left below it. Where
only the path taken tells a fault apart (relocation, deferred caches),
QEMU's gdb stub shows which routines ran, and where."""

import os

import pytest

import qemu

MODE_SVC, MODE_HYP = 0x13, 0x1A
PSR_I, PSR_F = 0x80, 0x40
SCTLR_M, SCTLR_C, SCTLR_I = 0x1, 0x4, 0x1000


def window(run):
    """The cacheable sections of the flat mapping for a run address."""
    s = ((run - 0x4000) & ~0x3FFF) & ~0x3FFFF
    first = (s + 0xFFFFF) >> 20
    return f"{first:#x}-{first + 255:#x}"


def assert_kernel_entry(r, run, r1, r2, attr):
    assert r.returncode == 0 and r.finished, str(r)
    assert r.all("vexal-test-kernel")[-1] == "end status=0", str(r)
    assert r["image"] == "intact"
    assert r.num("run_address") == run
    assert (r.num("r0"), r.num("r1"), r.num("r2")) == (0, r1, r2)
    sctlr = r.num("sctlr")
    assert sctlr & (SCTLR_M | SCTLR_C) == 0 and sctlr & SCTLR_I, f"sctlr {sctlr:#x}"
    if attr is None:
        assert r["pgdir"] == "absent"
    else:
        assert r["pgdir"].startswith(f"ok attr={attr:#04x} window={window(run)} "), r["pgdir"]


# (machine, cpu, RAM start, r1, r2, attribute set of the page-table routine,
#  or None for a protection-unit core, which builds no page directory).
# Between them they run every routine family a QEMU core reaches: ARMv7
# (Cortex-A15, -A7, -A9, -A8, and the ARMv6 cores that report the CPUID
# scheme: ARM1176, ARM11MPCore), ARMv6 (ARM1136), ARMv4 MMU with the
# ARMv5TEJ clean (ARM926EJ-S, ARM1026EJ-S), the ARMv4 protection unit
# (ARM946E-S) and the ARMv4 MMU with its eviction clean (the XScale PXA270
# of mainstone, z2 and akita, the PXA255 of tosa).
QEMU_LOADER = [
    ("virt", "cortex-a15", 0x40000000, 0xFFFFFFFF, 0x44000000, 0x0E),
    ("virt", "cortex-a7", 0x40000000, 0xFFFFFFFF, 0x44000000, 0x0E),
    ("vexpress-a9", None, 0x60000000, 0x8E0, 0x60000100, 0x0E),
    ("realview-pb-a8", None, 0x70000000, 0x769, 0x70000100, 0x0E),
    ("realview-eb-mpcore", None, 0x0, 0x33B, 0x100, 0x0E),
    ("versatilepb", None, 0x0, 0x183, 0x100, 0x1E),
    ("integratorcp", "arm1136", 0x0, 0x113, 0x100, 0x1E),
    ("integratorcp", "arm1176", 0x0, 0x113, 0x100, 0x0E),
    ("integratorcp", "arm926", 0x0, 0x113, 0x100, 0x1E),
    ("integratorcp", "arm1026", 0x0, 0x113, 0x100, 0x1E),
    ("integratorcp", "arm946", 0x0, 0x113, 0x100, None),
    ("mainstone", None, 0xA0000000, 0x196, 0xA0000100, 0x1E),
    ("z2", None, 0xA0000000, 0x6DD, 0xA0000100, 0x1E),
    ("akita", None, 0xA0000000, 0x2E8, 0xA0000100, 0x1E),
    ("tosa", None, 0xA0000000, 0x208, 0xA0000100, 0x1E),
]


@pytest.mark.parametrize("machine,cpu,ram,r1,r2,attr", QEMU_LOADER)
def test_qemu_loader_boot_meets_the_entry_contract(road, machine, cpu, ram, r1, r2, attr):
    r = qemu.boot(machine, cpu=cpu, image=road[0], timeout=30)
    assert_kernel_entry(r, ram + 0x8000, r1, r2, attr)
    assert r.num("cpsr") & 0xDF == MODE_SVC | PSR_I | PSR_F


@pytest.mark.parametrize("cpu", ["cortex-a15", "cortex-a7"])
def test_started_in_hyp_the_kernel_is_entered_in_hyp(road, cpu):
    r = qemu.boot("virt,virtualization=on", cpu=cpu, image=road[0], timeout=30)
    assert_kernel_entry(r, 0x40008000, 0xFFFFFFFF, 0x44000000, 0x0E)
    assert r.num("cpsr") & 0x1F == MODE_HYP
    assert r.num("hsctlr") & (SCTLR_M | SCTLR_C) == 0


def test_a_kernel_larger_than_the_gap_below_the_image_arrives_intact(big_road):
    r = qemu.boot("virt", cpu="cortex-a15", image=big_road[0], timeout=60)
    assert_kernel_entry(r, 0x40008000, 0xFFFFFFFF, 0x44000000, 0x0E)
    assert r.num("image_size") == big_road[2]


TREE_AT = 0x47000000
TREE_128M = """/dts-v1/;
/ { #address-cells = <1>; #size-cells = <1>;
    memory@40000000 { device_type = "memory"; reg = <0x40000000 0x8000000>; }; };
"""

# (mode the loader enters the image in, I/F masks it leaves)
ENTRY_MODES = [("svc", 0xC0), ("sys", 0x00), ("usr", 0x00), ("usr", 0xC0), ("irq", 0x80),
               ("fiq", 0x40), ("abt", 0x00), ("und", 0xC0)]


@pytest.mark.parametrize("mode,masks", ENTRY_MODES)
def test_any_entry_mode_ends_in_svc_with_interrupts_masked(road, tmp_path, mode, masks):
    dtb = qemu.compile_dts(TREE_128M, str(tmp_path))
    loader = qemu.Loader(0x40200000, r0=0xDEADBEEF, r1=0x12345678, r2=TREE_AT, mode=mode,
                         masks=masks)
    r = qemu.boot("virt", cpu="cortex-a15", image=road[0], loader=loader,
                  blobs=[(dtb, TREE_AT)], workdir=str(tmp_path), timeout=30)
    assert_kernel_entry(r, 0x40008000, 0x12345678, TREE_AT, 0x0E)
    assert r.num("cpsr") & 0xDF == MODE_SVC | PSR_I | PSR_F
    assert r["dtb"].startswith("yes ")


def dts(banks, cells=(1, 1), usable_range=None):
    """A tree with memory nodes [(reg cells, vexal,usable-memory cells or None)]."""
    def cells_text(c):
        return " ".join(f"{v:#x}" for v in c)
    nodes = "".join(
        f'  memory@{i} {{ device_type = "memory"; reg = <{cells_text(reg)}>;'
        + (f" vexal,usable-memory = <{cells_text(usable)}>;" if usable else "") + " };\n"
        for i, (reg, usable) in enumerate(banks))
    chosen = (f"  chosen {{ vexal,usable-memory-range = <{cells_text(usable_range)}>; }};\n"
              if usable_range else "")
    return (f"/dts-v1/;\n/ {{ #address-cells = <{cells[0]}>; #size-cells = <{cells[1]}>;\n"
            f"{chosen}{nodes}}};\n")


# The image sits at 0x48800000, so the guessed RAM start is 0x48000000
# (virt with 512 MiB: RAM 0x40000000-0x60000000). (name, r2, expected run address)
MEMORY_START = [
    ("a bank holds the guess", dts([([0x40000000, 0x20000000], None)]), 0x48008000),
    ("the guess is the end of the only bank", dts([([0x40100000, 0x7F00000], None)]), 0x40208000),
    ("the lowest of two banks", dts([([0x50000000, 0x8000000], None),
                                     ([0x44000000, 0x100000], None)]), 0x44008000),
    ("two-cell addresses, a bank above 4 GiB", dts([([1, 0, 0, 0x10000000], None),
                                                    ([0, 0x40400000, 0, 0x1000000], None)],
                                                   cells=(2, 2)), 0x40408000),
    ("usable-memory-range in /chosen", dts([([0x40000000, 0x20000000], None)],
                                           usable_range=[0x41000000, 0x1000000]), 0x41008000),
    ("vexal,usable-memory of the node", dts([([0x40000000, 0x20000000],
                                              [0x42000000, 0x1000000])]), 0x42008000),
    ("no tree", None, 0x48008000),
    ("boot tags", "atags", 0x48008000),
]


@pytest.mark.parametrize("name,tree,run", MEMORY_START, ids=[m[0] for m in MEMORY_START])
def test_run_address_follows_the_memory_description(road, tmp_path, name, tree, run):
    blobs, r2, atags = [], 0, None
    if tree == "atags":
        atags = [(0x40000000, 0x20000000)]
    elif tree is not None:
        blobs, r2 = [(qemu.compile_dts(tree, str(tmp_path)), 0x5F000000)], 0x5F000000
    loader = qemu.Loader(0x48800000, r1=0x1234, r2=r2, atags=atags)
    r = qemu.boot("virt", cpu="cortex-a15", memory=512, image=road[0], loader=loader,
                  blobs=blobs, workdir=str(tmp_path), timeout=30)
    if atags:
        r2 = loader.atag_address(str(tmp_path))
    assert_kernel_entry(r, run, 0x1234, r2, 0x0E)


# (name, RAM in MiB, image address, tree, run address, extra sections in the directory)
PLACEMENTS = [
    ("far above RAM start, no tree", 1024, 0x8F000000, None, 0x88008000, "none"),
    ("code outside the cacheable window", 1024, 0x9F000000,
     dts([([0x60000000, 0x10000000], None)]), 0x60008000, "0x9f0,0x9f1"),
]


@pytest.mark.parametrize("name,ram,addr,tree,run,extra", PLACEMENTS, ids=[p[0] for p in PLACEMENTS])
def test_page_directory_follows_the_placement(road, tmp_path, name, ram, addr, tree, run, extra):
    blobs, r2 = [], 0
    if tree:
        r2 = addr - 0x1000000
        blobs = [(qemu.compile_dts(tree, str(tmp_path)), r2)]
    r = qemu.boot("vexpress-a9", memory=ram, image=road[0], blobs=blobs,
                  loader=qemu.Loader(addr, r1=0x8E0, r2=r2), workdir=str(tmp_path), timeout=30)
    assert_kernel_entry(r, run, 0x8E0, r2, 0x0E)
    assert r["pgdir"].endswith(f" extra={extra}")


ROAD_POINTS = ["boot_entry", "check_mem_start", "cache_on", "boot_restart",
               "boot_fixup_and_decompress", "jump_to_kernel", "halt_with_message"]

# (name, which image, machine, load address or None for -kernel, run address, expected path;
#  "@copy" marks a routine run in the relocated copy)
PATHS = [
    ("kernel below the fix-up point: no copy", "small", "virt", None, 0x40008000,
     ["boot_entry", "check_mem_start", "cache_on", "boot_restart", "boot_fixup_and_decompress",
      "jump_to_kernel"]),
    ("kernel over the image: the copy finishes", "big", "virt", None, 0x40008000,
     ["boot_entry", "check_mem_start", "cache_on", "boot_restart", "boot_restart@copy",
      "boot_fixup_and_decompress@copy", "jump_to_kernel@copy"]),
    ("run address inside the image: caches on only in the copy", "small", "vexpress-a9",
     0x60004000, 0x60008000,
     ["boot_entry", "check_mem_start", "boot_restart", "boot_restart@copy",
      "boot_fixup_and_decompress@copy", "cache_on@copy", "jump_to_kernel@copy"]),
]


@pytest.mark.parametrize("name,which,machine,load,run,path", PATHS, ids=[p[0] for p in PATHS])
def test_road_takes_the_path_its_placement_needs(request, tmp_path, name, which, machine, load,
                                                  run, path):
    img, elf, size = request.getfixturevalue("road" if which == "small" else "big_road")
    syms = qemu.elf_symbols(elf)
    if load is None:
        start = qemu.RAM_START[machine] + 0x10000
        cmd = qemu.command(machine, cpu="cortex-a15" if machine == "virt" else None, image=img,
                           workdir=str(tmp_path))
    else:
        start = load
        cmd = qemu.command(machine, image=img, workdir=str(tmp_path),
                           loader=qemu.Loader(load, addr=qemu.RAM_START[machine] + 0x100000))
    points = qemu.road_points(syms, ROAD_POINTS, start, qemu.copy_offset(syms, start, run, size))
    t = qemu.trace_breakpoints(cmd, points, timeout=90,
                               stop_at={"halt_with_message", "halt_with_message@copy"})
    assert t.names() == path, [(h.name, h.text) for h in t.hits]
    assert t.report.finished and t.report["image"] == "intact", str(t.report)
    assert t.report.num("run_address") == run


# QEMU hands over RAM zeroed, which would hide a missing or short BSS clear:
# here the loader first fills everything above the image file with a
# pattern, so BSS, stack and heap (of the copy too) start out dirty.
@pytest.mark.parametrize("which,load,span", [("small", 0x40800000, 0x100000),
                                             ("big", 0x40100000, 0x1000000)])
def test_boot_needs_no_zeroed_memory(request, tmp_path, which, load, span):
    img, elf, _ = request.getfixturevalue("road" if which == "small" else "big_road")
    syms = qemu.elf_symbols(elf)
    dirty = load + syms["image_data_end"]
    loader = qemu.Loader(load, addr=0x47000000, fill=(dirty, dirty + span, 0xA5A5A5A5))
    r = qemu.boot("virt", cpu="cortex-a15", image=img, loader=loader, workdir=str(tmp_path),
                  timeout=60)
    assert r.finished and r["image"] == "intact" and r.returncode == 0, str(r)
    assert r.num("run_address") == 0x40008000
