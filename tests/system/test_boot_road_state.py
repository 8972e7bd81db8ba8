"""State the boot-loader road leaves behind, read through QEMU's gdb stub
where the kernel cannot see it for itself: BSS and the GOT at the call of
the decompression driver, the range cleaned after decompression, the
status the drop from HYP sets, HDCR across the hypervisor stub, SCTLR bit
for bit at the kernel's entry, and which routines of the processor table
each board's core runs."""

import os

import pytest

import qemu
import vxelf

# CPSR / SCTLR bits of the ARM architecture.
PSR_A, PSR_I, PSR_F = 0x100, 0x80, 0x40
MODE_SVC, MODE_HYP = 0x13, 0x1A
HPMN = 0x1F                     # HDCR[4:0]

DIRTY = 0xA5A5A5A5


def size_word(img, syms):
    """The kernel size stored after the XZ stream: the payload's last four
    bytes, little-endian (the image is linked at 0, so file offset =
    link address)."""
    with open(img, "rb") as f:
        data = f.read()
    end = syms["payload_end"]
    return int.from_bytes(data[end - 4:end], "little")


# How each road reaches the fix-up point: (name, which image, machine, load
# address, run address, tree or None, loader address). "big" relocates.
ROADS = {
    "in place": ("small", "virt", 0x40800000, 0x40008000, None, 0x47000000),
    "relocated": ("big", "virt", 0x40100000, 0x40008000, None, 0x47000000),
    # At address 0 the load offset is 0; the tree puts RAM at 32 MiB.
    "link address": ("small", "versatilepb", 0x0, 0x2008000,
                     "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;\n"
                     '  memory@0 { device_type = "memory"; reg = <0x2000000 0x4000000>; }; };\n',
                     0x100000),
}
TREE_AT = 0x7000000


@pytest.fixture(scope="module")
def fixup_trace(request, tmp_path_factory):
    """fixup_trace(name): the road ROADS[name] run with everything above the
    image file dirty, and the hits at the fix-up point and at
    run_decompressor (BSS and GOT as each finds them), at every
    cache_clean_flush (its range) and at the kernel."""
    done = {}

    def trace(name):
        if name in done:
            return done[name]
        which, machine, load, run, tree, loader_at = ROADS[name]
        img, elf, size = request.getfixturevalue("road" if which == "small" else "big_road")
        syms = qemu.elf_symbols(elf)
        d = str(tmp_path_factory.mktemp("fixup"))
        offset = qemu.copy_offset(syms, load, run, size) if which == "big" else 0
        base = load + offset                  # where the image runs from the fix-up on
        dirty = load + syms["image_data_end"]
        span = base + syms["boot_stack_top"] + 0x10000 - dirty
        blobs, r2 = [], 0
        if tree:
            blobs, r2 = [(qemu.compile_dts(tree, d), TREE_AT)], TREE_AT
        loader = qemu.Loader(load, r1=0x1234, r2=r2, addr=loader_at,
                             fill=(dirty, dirty + span, DIRTY))
        cmd = qemu.command(machine, image=img, loader=loader, blobs=blobs, workdir=d)
        points = {"fixup": base + syms["boot_fixup_and_decompress"],
                  "run_decompressor": base + syms["run_decompressor"],
                  "cache_clean_flush": load + syms["cache_clean_flush"],
                  "kernel": run, "halt_with_message": base + syms["halt_with_message"]}
        if offset:
            points["cache_clean_flush@copy"] = base + syms["cache_clean_flush"]
        bss = (base + syms["image_bss_start"], syms["image_bss_end"] - syms["image_bss_start"])
        got = (base + syms["image_got_start"], syms["image_got_end"] - syms["image_got_start"])
        t = qemu.trace_breakpoints(cmd, points, timeout=90,
                                   stop_at={"kernel", "halt_with_message"},
                                   regs=["r1", "r2", "r3"], dumps={"bss": bss, "got": got})
        assert t.names()[-1] == "kernel", (t.names(), str(t.report))
        done[name] = t, syms, elf, img, base, offset, load, run
        return done[name]
    return trace


def words(data):
    return [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]


@pytest.mark.parametrize("name", list(ROADS))
def test_bss_is_zero_when_the_driver_starts(fixup_trace, name):
    t, syms, *_ = fixup_trace(name)
    fixup, hit = (next(h for h in t.hits if h.name == n) for n in ("fixup", "run_decompressor"))
    assert set(words(fixup.dumps["bss"])) == {DIRTY}, "BSS was not dirty before the clear"
    bss = words(hit.dumps["bss"])
    assert len(bss) == (syms["image_bss_end"] - syms["image_bss_start"]) // 4
    dirty = [i * 4 for i, w in enumerate(bss) if w != 0]
    assert not dirty, f"BSS words not cleared at offsets {dirty[:8]}... of {len(bss) * 4} bytes"


@pytest.mark.parametrize("name", list(ROADS))
def test_every_got_word_moves_by_the_load_offset(fixup_trace, name):
    t, syms, elf, _, base, *_ = fixup_trace(name)
    hit = next(h for h in t.hits if h.name == "run_decompressor")
    linked = [w for _, w in vxelf.Elf.load(elf).got_words()]
    assert linked, "no GOT"
    assert words(hit.dumps["got"]) == [(w + base) & 0xFFFFFFFF for w in linked]


@pytest.mark.parametrize("name", list(ROADS))
def test_the_kernel_clean_covers_exactly_the_kernel(fixup_trace, name):
    t, syms, _, img, base, offset, load, run = fixup_trace(name)
    names = t.names()
    cleans = [(h.name, h.r0, h.regs["r1"]) for h in t.hits if h.name.startswith("cache_clean")]
    after = names[names.index("run_decompressor"):]
    # One clean after decompression, from the run address to run + size word.
    assert after == ["run_decompressor", cleans[-1][0], "kernel"], names
    assert cleans[-1][1:] == (run, run + size_word(img, syms)), [tuple(map(hex, c[1:])) for c in cleans]
    if offset:
        # Before it, the copy's own clean: the copy and its BSS and stack.
        dest = (load + syms["boot_restart"]) & ~31
        assert cleans[:-1] == [("cache_clean_flush", dest + offset,
                                base + syms["boot_stack_top"])], cleans
    else:
        assert len(cleans) == 1, cleans


# ---- the mode switch ------------------------------------------------------------

# (machine, loader mode, clear A before the jump, A expected after the switch)
SWITCHES = [
    ("virt,virtualization=on", "reset", True, True),     # the drop from HYP sets A
    ("virt,virtualization=on", "reset", False, True),
    ("virt", "svc", True, False),                         # outside HYP A stays as it was
    ("virt", "svc", False, True),
]


@pytest.fixture(scope="module")
def switch_trace(road, tmp_path_factory):
    done = {}

    def trace(machine, mode, clear_a):
        key = (machine, mode, clear_a)
        if key not in done:
            img, elf, _ = road
            syms = qemu.elf_symbols(elf)
            load = 0x40200000
            d = str(tmp_path_factory.mktemp("switch"))
            loader = qemu.Loader(load, mode=mode, clear_a=clear_a, addr=0x47000000)
            cmd = qemu.command(machine, cpu="cortex-a15", image=img, loader=loader, workdir=d)
            points = {n: load + syms[n] for n in ("boot_entry", "check_mem_start")}
            points["kernel"] = 0x40008000
            regs = ["cpsr"] + (["MDCR_EL2"] if "virtualization" in machine else [])
            t = qemu.trace_breakpoints(cmd, points, timeout=60, stop_at={"kernel"}, regs=regs)
            assert t.names() == ["boot_entry", "check_mem_start", "kernel"], t.gdb_output
            done[key] = {h.name: h.regs for h in t.hits}
        return done[key]
    return trace


@pytest.mark.parametrize("machine,mode,clear_a,a_set", SWITCHES)
def test_the_switch_to_svc_masks_what_it_must(switch_trace, machine, mode, clear_a, a_set):
    at = switch_trace(machine, mode, clear_a)
    entry, after = at["boot_entry"]["cpsr"], at["check_mem_start"]["cpsr"]
    assert bool(entry & PSR_A) == (not clear_a), f"entry cpsr {entry:#x}"
    assert after & 0x1FF == (PSR_A if a_set else 0) | PSR_I | PSR_F | MODE_SVC, \
        f"entry {entry:#x}, after the switch {after:#x}"
    # The status bits between the masks and the flags come along unchanged.
    assert after & 0x07FFFE00 == entry & 0x07FFFE00


def test_the_hyp_stub_keeps_hpmn(switch_trace):
    at = switch_trace("virt,virtualization=on", "reset", True)
    before, after = at["boot_entry"]["MDCR_EL2"], at["check_mem_start"]["MDCR_EL2"]
    assert before & HPMN, f"QEMU's reset HDCR {before:#x} shows nothing to keep"
    assert after == before & HPMN, f"HDCR {before:#x} -> {after:#x}"


# ---- processors ---------------------------------------------------------------------

# What each routine family does to SCTLR, from the turning-on and turning-off
# algorithms: (bits cleared, bits set) in order.
V7_ON = [(0, 0x20), (0x10000002, 0x40503D)]           # CP15BEN; TRE, A off; I, RR, C, U, M
V6_ON = [(0x2, 0x400000), (0, 0x503D)]                # A off, U; then as ARMv4 MMU
V4_MMU_ON = [(0, 0x503D)]
V4_MPU_ON = [(0, 0x102D)]
V7_OFF = [(0x5, 0)]
V4_OFF = [(0xD, 0)]
HYP_STUB = [(0x180180, 0x20)]                          # ITD, SED, WXN, UWXN off; CP15BEN


def apply(value, steps):
    for clear, set_ in steps:
        value = (value & ~clear) | set_
    return value


# (name, machine, cpu, RAM start, routines in the order they run, SCTLR steps)
BOARDS = [
    ("virt cortex-a15", "virt", "cortex-a15", 0x40000000,
     ["cache_on_v7", "cache_flush_v7", "cache_off_v7"], V7_ON + V7_OFF),
    ("virt cortex-a7", "virt", "cortex-a7", 0x40000000,
     ["cache_on_v7", "cache_flush_v7", "cache_off_v7"], V7_ON + V7_OFF),
    ("virt cortex-a15 in HYP", "virt,virtualization=on", "cortex-a15", 0x40000000,
     ["cache_on_v7", "cache_flush_v7", "cache_off_v7"], HYP_STUB + V7_ON + V7_OFF),
    ("virt cortex-a15 in HYP, GICv3", "virt,virtualization=on,gic-version=3", "cortex-a15",
     0x40000000, ["cache_on_v7", "cache_flush_v7", "cache_off_v7"], HYP_STUB + V7_ON + V7_OFF),
    ("vexpress-a9", "vexpress-a9", None, 0x60000000,
     ["cache_on_v7", "cache_flush_v7", "cache_off_v7"], V7_ON + V7_OFF),
    ("realview-pb-a8", "realview-pb-a8", None, 0x70000000,
     ["cache_on_v7", "cache_flush_v7", "cache_off_v7"], V7_ON + V7_OFF),
    ("realview-eb-mpcore", "realview-eb-mpcore", None, 0,
     ["cache_on_v7", "cache_flush_v7", "cache_off_v7"], V7_ON + V7_OFF),
    ("integratorcp arm1176", "integratorcp", "arm1176", 0,
     ["cache_on_v7", "cache_flush_v7", "cache_off_v7"], V7_ON + V7_OFF),
    # cache_on_v6 goes on into cache_on_v4_mmu.
    ("integratorcp arm1136", "integratorcp", "arm1136", 0,
     ["cache_on_v6", "cache_on_v4_mmu", "cache_flush_v6", "cache_off_v4_mmu"], V6_ON + V4_OFF),
    ("versatilepb", "versatilepb", None, 0,
     ["cache_on_v4_mmu", "cache_flush_v5tej", "cache_off_v4_mmu"], V4_MMU_ON + V4_OFF),
    ("integratorcp arm926", "integratorcp", "arm926", 0,
     ["cache_on_v4_mmu", "cache_flush_v5tej", "cache_off_v4_mmu"], V4_MMU_ON + V4_OFF),
    ("integratorcp arm1026", "integratorcp", "arm1026", 0,
     ["cache_on_v4_mmu", "cache_flush_v5tej", "cache_off_v4_mmu"], V4_MMU_ON + V4_OFF),
    ("integratorcp arm946", "integratorcp", "arm946", 0,
     ["cache_on_v4_mpu", "cache_flush_v4_mpu", "cache_off_v4_mpu"], V4_MPU_ON + V4_OFF),
    ("mainstone", "mainstone", None, 0xA0000000,
     ["cache_on_v4_mmu", "cache_flush_v4_mmu", "cache_off_v4_mmu"], V4_MMU_ON + V4_OFF),
    ("akita", "akita", None, 0xA0000000,
     ["cache_on_v4_mmu", "cache_flush_v4_mmu", "cache_off_v4_mmu"], V4_MMU_ON + V4_OFF),
    ("tosa", "tosa", None, 0xA0000000,
     ["cache_on_v4_mmu", "cache_flush_v4_mmu", "cache_off_v4_mmu"], V4_MMU_ON + V4_OFF),
]

FAMILY_ROUTINES = ["cache_on_v4_mmu", "cache_off_v4_mmu", "cache_flush_v4_mmu",
                   "cache_flush_v5tej", "cache_on_v6", "cache_flush_v6", "cache_on_v7",
                   "cache_off_v7", "cache_flush_v7", "cache_on_fa526", "cache_flush_fa526",
                   "cache_on_v4_mpu", "cache_off_v4_mpu", "cache_flush_v4_mpu",
                   "cache_on_v3_mpu", "cache_off_v3_mpu", "cache_flush_v3"]


@pytest.fixture(scope="module")
def board_trace(road, tmp_path_factory):
    done = {}

    def trace(name):
        if name not in done:
            _, machine, cpu, ram, _, _ = next(b for b in BOARDS if b[0] == name)
            img, elf, _ = road
            syms = qemu.elf_symbols(elf)
            load = ram + 0x10000                 # where QEMU's -kernel puts it
            cmd = qemu.command(machine, cpu=cpu, image=img,
                               workdir=str(tmp_path_factory.mktemp("board")))
            points = {n: load + syms[n] for n in FAMILY_ROUTINES + ["boot_entry"]}
            points["kernel"] = ram + 0x8000
            # Cores with the security extensions run the boot in the secure
            # state, whose SCTLR gdb calls SCTLR_S.
            t = qemu.trace_breakpoints(cmd, points, timeout=60, stop_at={"kernel"},
                                       regs=["SCTLR", "SCTLR_S"])
            done[name] = t
        return done[name]
    return trace


@pytest.mark.parametrize("name,machine,cpu,ram,routines,steps", BOARDS, ids=[b[0] for b in BOARDS])
def test_each_core_runs_its_family_routines(board_trace, name, machine, cpu, ram, routines, steps):
    t = board_trace(name)
    assert t.names() == ["boot_entry"] + routines + ["kernel"], t.gdb_output
    assert t.report.finished and t.report["image"] == "intact", str(t.report)


@pytest.mark.parametrize("name,machine,cpu,ram,routines,steps", BOARDS, ids=[b[0] for b in BOARDS])
def test_sctlr_at_the_kernel_entry_is_as_cache_off_leaves_it(board_trace, name, machine, cpu, ram,
                                                            routines, steps):
    t = board_trace(name)
    at = {}
    for h in t.hits:
        at.setdefault(h.name, h.regs.get("SCTLR_S", h.regs["SCTLR"]))
    assert set(at) >= {"boot_entry", "kernel"}, t.gdb_output
    expected = apply(at["boot_entry"], steps)
    assert at["kernel"] == expected, \
        f"SCTLR at entry {at['boot_entry']:#x}: kernel got {at['kernel']:#x}, expected {expected:#x}"
    assert t.report.num("sctlr") == expected     # what the kernel read for itself
