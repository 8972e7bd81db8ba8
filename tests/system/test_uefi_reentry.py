"""enter_from_uefi, the UEFI road's way into the boot road, in the firmware
states that neither UEFI firmware here gives: SVC and System mode with the
MMU off, and HYP with the HYP MMU off.

The tests' own loader prepares each state under QEMU virt and calls
enter_from_uefi(run address, tree, tree size) as the EFI stub does, with
the image at an address that is a multiple of 4 KiB but not of 64 KiB (as
firmware may load it) and a real device tree placed by QEMU. The kernel
reports what it was entered with; QEMU's gdb stub shows the road between:
the two cleans, the hypervisor stub and the drop to SVC, cache_on at the
fix-up point, the moved GOT and the way into the kernel.

QEMU models no caches, so a clean over the wrong range still boots: the
ranges are read at the calls. A last check runs the routine on the cache
table's model core, with every register the cache routines may clobber
clobbered on return, in all four states."""

import os
import re
import struct

import pytest

import qemu
import vxelf
from test_boot_road import window
from test_cache_table import CLOBBER, CP, MASK, Core

MODE_SVC, MODE_HYP, MODE_SYS = 0x13, 0x1A, 0x1F
PSR_A, PSR_I, PSR_F, PSR_NZCV = 0x100, 0x80, 0x40, 0xF0000000
SCTLR_M, SCTLR_C, SCTLR_I = 0x1, 0x4, 0x1000
MRS_R0_SPSR = 0xE14F0000

# A tree well over one cache line, whose every byte the kernel reads back:
# a long string and words that all differ.
CELLS = [[0x01000193 * (24 * n + i + 1) & 0xFFFFFFFF for i in range(24)] for n in range(4)]
BOOTARGS = "".join(chr(0x21 + (7 * i) % 94) for i in range(300)).replace('"', "q").replace("\\", "s")
TREE = ("/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;\n"
        '  memory@40000000 { device_type = "memory"; reg = <0x40000000 0x8000000>; };\n'
        f'  chosen {{ bootargs = "{BOOTARGS}";\n'
        + "".join(f"    vexal,test-cells-{n} = <{' '.join(f'{w:#x}' for w in c)}>;\n"
                  for n, c in enumerate(CELLS))
        + "  };\n};\n")

# (name, machine, loader mode, A/I/F masks the loader leaves, mode the
#  kernel must start in). QEMU starts the loader in SVC (or HYP with the
# virtualization extensions) with A, I and F masked.
STATES = [
    ("svc-mmu-off", "virt", "svc", PSR_I, MODE_SVC),
    ("sys-mmu-off", "virt", "sys", PSR_A | PSR_F, MODE_SYS),
    ("hyp-mmu-off", "virt,virtualization=on", "reset", PSR_I | PSR_F, MODE_HYP),
]

# (load address, run address, tree address): loads at 4 KiB but not 64 KiB
# multiples; the kernel above the image, or below it; the tree above or
# below the kernel, once off a cache-line boundary. QEMU's own tree takes
# the first MiB of RAM.
PLACEMENTS = [
    (0x40201000, 0x41008000, 0x42000000),
    (0x40433000, 0x41208000, 0x40F00048),
    (0x40C7F000, 0x40608000, 0x47FF0000),
]

POINTS = ["enter_from_uefi", "cache_clean_flush", "hyp_stub_install", "svc_from_hyp",
          "boot_fixup_and_decompress", "cache_on", "run_decompressor", "cache_off",
          "hyp_set_vectors", "jump_to_kernel", "halt_with_message"]
REGS = ["r1", "r2", "r4", "r5", "r6", "r8", "sp", "lr", "cpsr", "VBAR_EL2"]


@pytest.fixture(scope="module")
def image(road):
    img, elf, size = road
    return img, vxelf.Elf.load(elf), qemu.elf_symbols(elf), size


def boot_mode_read(elf, syms):
    """Link address just after the road reads boot_mode (mrs r0, spsr) once
    the caches are off."""
    start = syms["enter_kernel"]
    words = struct.unpack(f"<{0x100 // 4}I", elf.read(start, 0x100))
    return start + 4 * words.index(MRS_R0_SPSR) + 4


@pytest.fixture(scope="module")
def reentry(image, tmp_path_factory):
    """Runs one (state, placement) under the gdb stub, once per module."""
    runs = {}

    def get(state, placement):
        key = (state[0], placement)
        if key not in runs:
            runs[key] = trace_state(image, state, placement, str(tmp_path_factory.mktemp("reentry")))
        return runs[key]

    return get


def trace_state(image, state, placement, workdir):
    img, elf, syms, _ = image
    _, machine, mode, masks, _ = state
    load, run, tree = placement
    dtb = qemu.compile_dts(TREE, workdir)
    size = os.path.getsize(dtb)
    loader = qemu.Loader(load, r0=run, r1=tree, r2=size, mode=mode, masks=masks,
                         clear_a=not masks & PSR_A, call=load + syms["enter_from_uefi"])
    cmd = qemu.command(machine, cpu="cortex-a15", image=img, loader=loader,
                       blobs=[(dtb, tree)], workdir=workdir)
    points = {n: load + syms[n] for n in POINTS}
    points["boot_mode_read"] = load + boot_mode_read(elf, syms)
    points["hyp_slot2"] = load + syms["hyp_reentry_vectors"] + 0x08
    points["hyp_slot5"] = load + syms["hyp_reentry_vectors"] + 0x14
    got = {f"got@{a:#x}": load + a for a, _ in elf.got_words()}
    t = qemu.trace_breakpoints(cmd, points, timeout=60, stop_at={"halt_with_message"},
                               peek=got, regs=REGS)
    return t, size


def cases():
    return [pytest.param(s, p, id=f"{s[0]}-{p[0]:#x}") for s in STATES for p in PLACEMENTS]


@pytest.mark.parametrize("state,placement", cases())
def test_kernel_starts_in_the_mode_the_state_table_names(reentry, state, placement):
    t, size = reentry(state, placement)
    r = t.report
    _, _, _, masks, mode = state
    load, run, tree = placement
    assert r.returncode == 0 and r.finished, str(r) + t.gdb_output
    assert r.all("vexal-test-kernel")[-1] == "end status=0", str(r)
    assert r["image"] == "intact"
    assert r.num("run_address") == run
    assert (r.num("r0"), r.num("r1"), r.num("r2")) == (0, 0xFFFFFFFF, tree)
    sctlr = r.num("sctlr")
    assert sctlr & (SCTLR_M | SCTLR_C) == 0 and sctlr & SCTLR_I, f"sctlr {sctlr:#x}"
    cpsr = r.num("cpsr")
    if mode == MODE_HYP:
        assert cpsr & 0x1F == MODE_HYP
        assert r.num("hsctlr") == 0               # as the stub reset it
    else:
        assert cpsr & 0x1FF == masks | mode, f"cpsr {cpsr:#x}"
    # cache_on built the directory below the run address
    assert r["pgdir"].startswith(f"ok attr=0x0e window={window(run)} "), r["pgdir"]
    # the tree arrived whole
    assert r["dtb"] == f"yes totalsize={size:#x} version=0x11"
    assert r["chosen"] == f"bootargs={BOOTARGS}"
    assert r.all("chosen")[1:] == [
        f"vexal,test-cells-{n}=<{' '.join(f'{w:#x}' for w in c)}>" for n, c in enumerate(CELLS)]


def expected_path(mode):
    if mode == MODE_HYP:
        return ["enter_from_uefi", "cache_clean_flush", "hyp_stub_install", "svc_from_hyp",
                "cache_clean_flush", "boot_fixup_and_decompress", "cache_on", "run_decompressor",
                "cache_clean_flush", "cache_off", "boot_mode_read", "hyp_set_vectors",
                "hyp_slot5", "jump_to_kernel"]
    return ["enter_from_uefi", "cache_clean_flush", "cache_clean_flush",
            "boot_fixup_and_decompress", "cache_on", "run_decompressor", "cache_clean_flush",
            "cache_off", "boot_mode_read", "jump_to_kernel"]


@pytest.mark.parametrize("state,placement", cases())
def test_road_from_the_call_to_the_kernel(reentry, image, state, placement):
    t, size = reentry(state, placement)
    _, elf, syms, kernel_size = image
    load, run, tree = placement
    mode = state[4]
    assert t.names() == expected_path(mode), [(h.name, hex(h.pc)) for h in t.hits]
    call, code_clean, tree_clean, kernel_clean = (
        t.hits[0], *[h for h in t.hits if h.name == "cache_clean_flush"])
    # The code of the rest of the road, with the deferral flag clear; then
    # the whole tree; then the kernel.
    assert (code_clean.r0, code_clean.regs["r1"], code_clean.regs["r4"]) == (
        load + syms["dispatch_cache_op"], load + syms["enter_from_uefi_end"], run)
    assert (tree_clean.r0, tree_clean.regs["r1"]) == (tree, tree + size)
    assert tree_clean.regs["r4"] == run | 1        # MMU off: caches on at the fix-up point
    assert (kernel_clean.r0, kernel_clean.regs["r1"]) == (run, run + kernel_size)
    # cache_on once, from the fix-up road, after the GOT moved, flag clear
    on = next(h for h in t.hits if h.name == "cache_on")
    fixup = load + syms["boot_fixup_and_decompress"]
    assert fixup < on.regs["lr"] < load + syms["read_size_word"]
    assert on.regs["r4"] == run
    moved = {f"got@{a:#x}": w + load for a, w in elf.got_words()}
    assert on.words == moved
    # the stack and heap above the image's BSS where it was loaded
    top = load + syms["boot_stack_top"]
    assert next(h for h in t.hits if h.name == "boot_fixup_and_decompress").regs["sp"] == top
    decompress = next(h for h in t.hits if h.name == "run_decompressor")
    assert decompress.words == moved
    assert (decompress.r0, decompress.regs["r1"], decompress.regs["r2"]) == (run, top, top + 0x10000)
    # boot_mode: the CPSR at the call (the condition flags aside: cleans ran
    # in between), or the HYP mode value alone after the drop
    read = next(h for h in t.hits if h.name == "boot_mode_read")
    if mode == MODE_HYP:
        assert read.r0 == MODE_HYP
    else:
        assert read.r0 & ~PSR_NZCV == call.regs["cpsr"] & ~PSR_NZCV
    assert read.regs["cpsr"] & 0x1F == (MODE_SVC if mode == MODE_HYP else mode)
    kernel = t.hits[-1]
    assert kernel.regs["cpsr"] & 0x1F == mode
    assert (kernel.regs["r4"], kernel.regs["r8"]) == (run, tree)


@pytest.mark.parametrize("placement", PLACEMENTS, ids=[f"{p[0]:#x}" for p in PLACEMENTS])
def test_hyp_with_the_hyp_mmu_off_drops_to_svc_under_the_stub(reentry, image, placement):
    t, size = reentry(STATES[2], placement)
    _, _, syms, _ = image
    load, run, tree = placement
    hits = {h.name: h for h in t.hits}
    assert "svc_from_hyp" in hits, [(h.name, hex(h.pc)) for h in t.hits]
    dropped = hits["svc_from_hyp"]
    assert dropped.regs["cpsr"] & 0x1FF == PSR_A | PSR_I | PSR_F | MODE_SVC
    assert dropped.regs["VBAR_EL2"] == load + syms["hyp_stub_vectors"]
    # the run address and the tree survived the stub, which uses r4 and r7
    assert (dropped.regs["r5"], dropped.regs["r6"], dropped.regs["r8"]) == (run, size, tree)
    # back into HYP through the hyp trap, never through slot 2
    assert hits["hyp_slot5"].regs["cpsr"] & 0x1F == MODE_HYP
    assert hits["hyp_slot5"].regs["VBAR_EL2"] == load + syms["hyp_reentry_vectors"]
    assert "hyp_slot2" not in hits


# ---------------------------------------------------------------------------
# Host-free: the routine on the cache table's model core, up to the fix-up
# point, in all four firmware states and in System mode. Whatever the cache
# routines and the stub may destroy is destroyed when they return, so an
# argument kept in such a register is lost even where the real routine
# happens to leave it alone.

A15, A15_CTR = 0x412FC0F1, 0x8444C004           # 64-byte data-cache lines
HSCTLR, HVBAR = (4, 1, 0, 0), (4, 12, 0, 0)
DCCIMVAC = CP["DCCIMVAC"]
JUNK = 0xDEAD0000
# What the stub may destroy besides the flags (its contract: it keeps the
# rest, the entry road's run address and machine type go there).
STUB_CLOBBER = {4, 7}


# Status-register instructions the model core lacks: (mask, value) of each.
MRS = (0x0FBF0FFF, 0x010F0000)
MSR = (0x0FB0FFF0, 0x0120F000)
MSR_ELR_HYP = (0x0FFFFFF0, 0x012EF300)
ERET = (0x0FFFFFFF, 0x0160006E)


def is_op(w, op):
    return w & op[0] == op[1]


class ReentryCore(Core):
    """The model core with what enter_from_uefi adds: CPSR and a banked
    SPSR per mode, ELR_hyp and ERET, and the callees' clobber contracts
    enforced at their return."""

    def __init__(self, elf, base, cpsr, sctlr, hsctlr):
        super().__init__(elf, base, {"MIDR": A15, "CTR": A15_CTR, "SCTLR": sctlr})
        self.cp[HSCTLR] = hsctlr
        self.spsr, self.elr = {}, None
        self.set_cpsr(cpsr)
        self.callees = {self.addr_of(name): (name, clobber) for name, clobber in (
            ("cache_clean_flush", CLOBBER["flush"]), ("cache_on", CLOBBER["on"]),
            ("cache_off", CLOBBER["off"]), ("hyp_stub_install", STUB_CLOBBER))}
        self.calls, self.pending = [], []

    def set_cpsr(self, value):
        self.cpsr = value
        self.n, self.z, self.c, self.v = (bool(value >> k & 1) for k in (31, 30, 29, 28))

    def psr(self):
        flags = sum(b << k for b, k in zip((self.n, self.z, self.c, self.v), (31, 30, 29, 28)))
        return self.cpsr & ~PSR_NZCV | flags

    def mode(self):
        return self.cpsr & 0x1F

    def call(self, entry, stop, args, steps=200000):
        """Calls ENTRY with ARGS in r0-r2, junk elsewhere; runs until STOP."""
        self.r[:15] = [JUNK | 0x100 | i for i in range(15)]
        self.r[0], self.r[1], self.r[2] = args
        returned = self.r[14] = 0xFFFF0000
        self.r[15] = entry
        for _ in range(steps):
            pc = self.r[15]
            if pc == stop:
                return
            assert pc != returned, "enter_from_uefi returned"
            if self.pending and pc == self.pending[-1][0]:
                for i in self.pending.pop()[1]:
                    self.r[i] = JUNK + i
                self.n = self.z = self.c = self.v = True
            if pc in self.callees:
                name, clobber = self.callees[pc]
                self.calls.append({"name": name, "r0": self.r[0], "r1": self.r[1],
                                   "r4": self.r[4], "ops": len(self.ops)})
                self.pending.append((self.r[14], clobber))
            if pc not in self.code:
                self.code[pc] = struct.unpack("<I", self.elf.read(pc - self.base, 4))[0]
            self.step(pc, self.code[pc])
        raise AssertionError(f"no fix-up point after {steps} instructions (pc {self.r[15]:#x})")

    def step(self, pc, w):
        if w >> 28 == 0xF or not any(is_op(w, op) for op in (MRS, MSR, MSR_ELR_HYP, ERET)):
            return super().step(pc, w)
        self.r[15] = pc + 4
        if not self.passes(w >> 28):
            return
        spsr = w >> 22 & 1
        if is_op(w, MRS):
            self.r[w >> 12 & 15] = self.spsr[self.mode()] if spsr else self.psr()
        elif is_op(w, MSR_ELR_HYP):
            assert self.mode() == MODE_HYP
            self.elr = self.r[w & 15]
        elif is_op(w, ERET):
            assert self.mode() == MODE_HYP and self.elr is not None
            self.set_cpsr(self.spsr[MODE_HYP])
            self.r[13] = self.r[14] = JUNK | 0x200    # the new mode's own sp and lr
            self.r[15] = self.elr
        else:                                           # msr, the fields it names
            fields = sum(0xFF << 8 * k for k in range(4) if w >> (16 + k) & 1)
            old = self.spsr.get(self.mode(), 0) if spsr else self.psr()
            new = old & ~fields | self.r[w & 15] & fields
            if not spsr:
                self.set_cpsr(new)
                return
            # System mode has no SPSR of its own either (its MRS and MSR of
            # the SPSR are UNPREDICTABLE); like QEMU, the model lends it one,
            # so that the System-mode state can be followed.
            assert self.mode() != 0x10, "no SPSR in User mode"
            self.spsr[self.mode()] = new


# (name, CPSR at the call, SCTLR, HSCTLR; then at the fix-up point: mode,
#  deferral flag, boot_mode, HVBAR (None: untouched), HSCTLR)
EDK2_SCTLR, UBOOT_HSCTLR = 0x00C5187D, 0x00001005
MODEL_STATES = [
    ("svc-mmu-on", 0x600001D3, EDK2_SCTLR, 0, 0x1D3, 0, 0x600001D3, None, 0),
    ("svc-mmu-off", 0x00000153, 0x00C50078, 0, 0x153, 1, 0x00000153, None, 0),
    ("sys-mmu-off", 0x2000011F, 0x00C50078, 0, 0x11F, 1, 0x2000011F, None, 0),
    ("hyp-mmu-on", 0x000001DA, 0x00C50078, UBOOT_HSCTLR | 0x40000000, 0x1DA, 0, 0x1DA,
     "hyp_reentry_vectors", UBOOT_HSCTLR),
    ("hyp-mmu-off", 0x8000015A, 0x00C50078, 0x30C50830, 0x1D3, 1, MODE_HYP,
     "hyp_stub_vectors", 0),
]


@pytest.mark.parametrize("name,cpsr,sctlr,hsctlr,mode,flag,boot_mode,hvbar,hsctlr_after",
                         MODEL_STATES, ids=[m[0] for m in MODEL_STATES])
def test_arguments_survive_to_the_fix_up_point(image, name, cpsr, sctlr, hsctlr, mode, flag,
                                               boot_mode, hvbar, hsctlr_after):
    _, elf, syms, _ = image
    load, run, tree, size = 0x40433000, 0x41208000, 0x40F00010, 0x424
    core = ReentryCore(elf, load, cpsr, sctlr, hsctlr)
    core.call(load + syms["enter_from_uefi"], load + syms["boot_fixup_and_decompress"],
              (run, tree, size))
    # the boot register set the fix-up point needs
    assert (core.r[4], core.r[7], core.r[8]) == (run | flag, MASK, tree)
    assert core.r[13] == load + syms["boot_stack_top"]
    assert core.cpsr & 0x1FF == mode
    # boot_mode: the CPSR taken after the first clean (whose flags are its
    # own), or just the HYP mode value after the drop
    kept = MASK if boot_mode == MODE_HYP else ~PSR_NZCV
    assert core.spsr[core.mode()] & kept == boot_mode & kept
    assert core.cp.get(HVBAR) == (load + syms[hvbar] if hvbar else None)
    if hsctlr_after:
        assert core.cp[HSCTLR] == hsctlr_after          # TE cleared, nothing else
    # the two cleans, and nothing else of the cache layer
    cleans = [c for c in core.calls if c["name"] == "cache_clean_flush"]
    assert [c["name"] for c in core.calls if c["name"] != "hyp_stub_install"] == \
        ["cache_clean_flush"] * 2
    assert ("hyp_stub_install" in [c["name"] for c in core.calls]) == (hvbar == "hyp_stub_vectors")
    assert [(c["r0"], c["r1"], c["r4"]) for c in cleans] == [
        (load + syms["dispatch_cache_op"], load + syms["enter_from_uefi_end"], run),
        (tree, tree + size, run | flag)]
    # the tree's lines reach memory by line; with the caches still off, none
    lines = [v for k, v in core.ops[cleans[1]["ops"]:] if k == DCCIMVAC]
    assert lines == ([] if flag else list(range(tree & ~63, tree + size, 64)))


TRACE_PC = re.compile(r"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/")


@pytest.mark.parametrize("state", STATES, ids=[s[0] for s in STATES])
def test_only_cleaned_code_runs_once_the_caches_are_off(image, state, tmp_path):
    """With the caches off, instructions come from memory: from the last
    cache_off on, the road may run only what enter_from_uefi cleaned (and
    the kernel, cleaned after decompression). QEMU's execution trace lists
    every block run. After a drop from HYP the hypervisor stub's calls run
    too: the firmware wrote the image with the HYP MMU off, so memory holds
    it."""
    img, elf, syms, size = image
    _, machine, mode, masks, kernel_mode = state
    load, run, tree = PLACEMENTS[1]
    workdir = str(tmp_path)
    dtb = qemu.compile_dts(TREE, workdir)
    loader = qemu.Loader(load, r0=run, r1=tree, r2=os.path.getsize(dtb), mode=mode, masks=masks,
                         clear_a=not masks & PSR_A, call=load + syms["enter_from_uefi"])
    log = os.path.join(workdir, "exec.log")
    cmd = qemu.command(machine, cpu="cortex-a15", image=img, loader=loader, blobs=[(dtb, tree)],
                       workdir=workdir, extra=["-d", "exec,nochain", "-D", log])
    r = qemu.run(cmd, timeout=60)
    assert r.finished and r.all("vexal-test-kernel")[-1] == "end status=0", str(r)

    pcs = [int(m.group(1), 16) for m in map(TRACE_PC.match, open(log)) if m]
    last_off = max(i for i, pc in enumerate(pcs) if pc == load + syms["cache_off"])
    cleaned = range(load + syms["dispatch_cache_op"], load + syms["enter_from_uefi_end"])
    kernel = range(run, run + size)
    allowed = [cleaned]
    if kernel_mode == MODE_HYP:
        allowed.append(range(load + syms["hyp_stub_trap"], load + syms["hyp_stub_vectors"] + 0x20))
    after = pcs[last_off:]
    end = next(i for i, pc in enumerate(after) if pc in kernel)
    stray = [hex(pc) for pc in after[:end] if not any(pc in a for a in allowed)]
    assert stray == [], f"run with the caches off outside the cleaned stretch: {stray}"
    assert any(pc == load + syms["jump_to_kernel"] for pc in after[:end])
