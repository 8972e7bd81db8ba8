"""The cache layer as linked into the image.

The processor table is read from the ELF and its action words decoded; a
table of MIDR values (the edge cases of the row rules and real cores) says
which row each must match and which routine each operation reaches. The
routines themselves are then run, through the real entries and dispatcher,
on a small model of an ARM core whose CP15 records every operation, so that
the register contract, the operation sequences and the loops can be checked
where QEMU, which models no caches, shows nothing."""

import struct

import pytest

import vxelf

RET = 0xDEAD0000            # return address, outside any image
MASK = 0xFFFFFFFF
ROW, ROWS = 20, 19
ACTION = {"on": 8, "off": 12, "flush": 16}
ENTRY = {"on": "cache_on", "off": "cache_off", "flush": "cache_clean_flush"}

MOV_PC_LR, BX_LR = 0xE1A0F00E, 0xE12FFF1E

# Row by row: id, mask, on, off, flush (None: immediate return).
V4 = ("cache_on_v4_mmu", "cache_off_v4_mmu", "cache_flush_v4_mmu")
V5 = ("cache_on_v4_mmu", "cache_off_v4_mmu", "cache_flush_v5tej")
TABLE = [
    (0x41000000, 0xFF00F000, None, None, None),
    (0x41007000, 0xFFF8FE00, None, None, None),
    (0x41807200, 0xFFFFFF00, "cache_on_v4_mmu", "cache_off_v4_mmu", None),
    (0x41007400, 0xFF00FF00, "cache_on_v3_mpu", "cache_off_v3_mpu", "cache_flush_v3"),
    (0x41009400, 0xFF00FF00, "cache_on_v4_mpu", "cache_off_v4_mpu", "cache_flush_v4_mpu"),
    (0x41069260, 0xFF0FFFF0) + V5,
    (0x00007000, 0x0000F000, None, None, None),
    (0x4401A100, 0xFFFFFFE0) + V4,
    (0x6901B110, 0xFFFFFFF0) + V4,
    (0x56056900, 0xFFFFFF00) + V4,
    (0x56158000, 0xFFFFF000) + V5,
    (0x56050000, 0xFF0F0000) + V5,
    (0x66015261, 0xFF01FFF1, "cache_on_fa526", "cache_off_v4_mmu", "cache_flush_fa526"),
    (0x00020000, 0x000F0000) + V4,
    (0x00050000, 0x000F0000) + V4,
    (0x00060000, 0x000F0000) + V5,
    (0x0007B000, 0x000FF000, "cache_on_v6", "cache_off_v4_mmu", "cache_flush_v6"),
    (0x000F0000, 0x000F0000, "cache_on_v7", "cache_off_v7", "cache_flush_v7"),
    (0x00000000, 0x00000000, None, None, None),
]
ROUTINES = {name for row in TABLE for name in row[2:] if name}

# (MIDR, row it selects (from 1), on, off, flush): the routine's family, or
# "-" for an immediate return.
MIDRS = [
    (0x410FC090, 18, "v7", "v7", "v7"),               # Cortex-A9
    (0x412FC0F1, 18, "v7", "v7", "v7"),               # Cortex-A15
    (0x413FC082, 18, "v7", "v7", "v7"),               # Cortex-A8
    (0x410FC075, 18, "v7", "v7", "v7"),               # Cortex-A7
    (0x410FB767, 18, "v7", "v7", "v7"),               # ARM1176: ARMv6 with the CPUID scheme
    (0x410FB022, 18, "v7", "v7", "v7"),               # ARM11MPCore
    (0x4107B362, 17, "v6", "v4_mmu", "v6"),           # ARM1136 r0, architecture 7
    (0x4117B363, 17, "v6", "v4_mmu", "v6"),           # ARM1136 r1
    (0x690F7123, 7, "-", "-", "-"),                   # CPUID scheme but the ARM7 layout
    (0x410F0C09, 1, "-", "-", "-"),                   # CPUID scheme but the pre-ARM7 layout
    (0x41560610, 1, "-", "-", "-"),                   # ARM610 (pre-ARM7 layout)
    (0x41007100, 2, "-", "-", "-"),                   # part 0x710, bits [23:16] zero
    (0x41047100, 2, "-", "-", "-"),                   # ... variant bit 18 is free
    (0x41807003, 7, "-", "-", "-"),                   # ARM7 layout, Thumb bit, part 0x700
    (0x41807200, 3, "v4_mmu", "v4_mmu", "-"),         # ARM720T
    (0x4180720F, 3, "v4_mmu", "v4_mmu", "-"),
    (0x41807400, 4, "v3_mpu", "v3_mpu", "v3"),        # ARM740T
    (0x41FF7400, 4, "v3_mpu", "v3_mpu", "v3"),
    (0x41129400, 5, "v4_mpu", "v4_mpu", "v4_mpu"),    # ARM940T
    (0x41059461, 5, "v4_mpu", "v4_mpu", "v4_mpu"),    # ARM946E-S
    (0x41069265, 6, "v4_mmu", "v4_mmu", "v5tej"),     # ARM926EJ-S
    (0x41F6926F, 6, "v4_mmu", "v4_mmu", "v5tej"),     # ... whatever variant and revision
    (0x41059265, 15, "v4_mmu", "v4_mmu", "v4_mmu"),   # part 0x926 with architecture 5
    (0x4106A262, 16, "v4_mmu", "v4_mmu", "v5tej"),    # ARM1026EJ-S
    (0x41129200, 14, "v4_mmu", "v4_mmu", "v4_mmu"),   # ARM920T
    (0x41029220, 14, "v4_mmu", "v4_mmu", "v4_mmu"),   # ARM922T
    (0x4401A100, 8, "v4_mmu", "v4_mmu", "v4_mmu"),    # SA-110
    (0x4401A11F, 8, "v4_mmu", "v4_mmu", "v4_mmu"),    # part 0xa11
    (0x4401A120, 19, "-", "-", "-"),                  # part 0xa12, architecture 1: nothing matches
    (0x6901B110, 9, "v4_mmu", "v4_mmu", "v4_mmu"),    # SA-1110
    (0x6901B11F, 9, "v4_mmu", "v4_mmu", "v4_mmu"),
    (0x56056931, 10, "v4_mmu", "v4_mmu", "v4_mmu"),   # Marvell ARMv5TE, part 0x693
    (0x56158131, 11, "v4_mmu", "v4_mmu", "v5tej"),    # Marvell, variant 1, part 0x813
    (0x56251311, 12, "v4_mmu", "v4_mmu", "v5tej"),    # Marvell Feroceon 88FR131
    (0x560F5815, 18, "v7", "v7", "v7"),               # Marvell, CPUID scheme
    (0x66015261, 13, "fa526", "v4_mmu", "fa526"),     # FA526
    (0x66FF5263, 13, "fa526", "v4_mmu", "fa526"),     # ... bits [23:17] and [3:1] free
    (0x66015260, 19, "-", "-", "-"),                  # FA526 revision 0
    (0x66056261, 15, "v4_mmu", "v4_mmu", "v4_mmu"),   # Faraday, architecture 5
    (0x69052D06, 15, "v4_mmu", "v4_mmu", "v4_mmu"),   # Intel XScale PXA255
    (0x69054117, 15, "v4_mmu", "v4_mmu", "v4_mmu"),   # Intel XScale PXA270
    (0x510F00F0, 18, "v7", "v7", "v7"),               # Qualcomm, CPUID scheme
    (0x00000000, 19, "-", "-", "-"),
]

# CP15 operations as (opc1, CRn, CRm, opc2).
CP = {
    "MIDR": (0, 0, 0, 0), "CTR": (0, 0, 0, 1), "ID_MMFR0": (0, 0, 1, 4), "ID_MMFR1": (0, 0, 1, 5),
    "ID_ISAR4": (0, 0, 2, 4),
    "SCTLR": (0, 1, 0, 0), "TTBR0": (0, 2, 0, 0), "TTBCR": (0, 2, 0, 2), "DACR": (0, 3, 0, 0),
    "DCACHEABLE": (0, 2, 0, 0), "ICACHEABLE": (0, 2, 0, 1), "BUFFERABLE": (0, 3, 0, 0),
    "DATA_AP": (0, 5, 0, 0), "INSN_AP": (0, 5, 0, 1),
    "REGION7_D": (0, 6, 7, 0), "REGION7_I": (0, 6, 7, 1),
    "INV_ALL_V3": (0, 7, 0, 0), "ICIALLU": (0, 7, 5, 0), "CP15ISB": (0, 7, 5, 4),
    "BPIALL": (0, 7, 5, 6), "DINV": (0, 7, 6, 0), "IDINV": (0, 7, 7, 0), "DSB": (0, 7, 10, 4),
    "DCCIALL": (0, 7, 14, 0), "DCCIMVAC": (0, 7, 14, 1), "DCCI_INDEX": (0, 7, 14, 2),
    "TEST_CI": (0, 7, 14, 3), "UCCIALL": (0, 7, 15, 0), "TLBIALL": (0, 8, 7, 0),
}
ISB_INSN = 0xF57FF06F


@pytest.fixture(scope="module")
def elf(image_paths):
    return vxelf.Elf.load(image_paths[1])


def sym(elf, name):
    s = elf.symbol(name)
    assert s is not None, f"{name} missing from the image"
    return s


def word(elf, addr):
    return struct.unpack("<I", elf.read(addr, 4))[0]


def decode_action(elf, addr):
    """The routine an action word branches to, or None for a return."""
    w = word(elf, addr)
    if w in (MOV_PC_LR, BX_LR):
        return None
    assert w >> 24 == 0xEA, f"action word 0x{w:08x} at 0x{addr:x} is no branch or return"
    off = (w & 0xFFFFFF) - ((w & 0x800000) << 1)
    target = addr + 8 + 4 * off
    name = elf.function_at(target)
    assert name and sym(elf, name).value == target, f"branch at 0x{addr:x} to 0x{target:x}"
    return name


def image_table(elf):
    start = sym(elf, "processor_cache_table").value
    assert sym(elf, "processor_cache_table_end").value - start == ROWS * ROW
    rows = []
    for i in range(ROWS):
        a = start + i * ROW
        rows.append((word(elf, a), word(elf, a + 4),
                     *(decode_action(elf, a + ACTION[k]) for k in ("on", "off", "flush"))))
    return rows


def test_table_holds_the_nineteen_rows(elf):
    assert image_table(elf) == TABLE
    assert ROUTINES <= {s.name for s in elf.symbols if s.info & 0xF == 2 and s.size}


# ---------------------------------------------------------------------------
# A model of the core: the ARM instructions the layer uses, a CP15 that logs.


class Unsupported(Exception):
    pass


def ror(v, n):
    n &= 31
    return ((v >> n) | (v << (32 - n))) & MASK if n else v


def shift(v, typ, n, c):
    """Barrel shifter with carry out; n is the resolved amount (0-255)."""
    if n == 0:
        return v, c
    if typ == 0:
        return ((v << n) & MASK, bool((v >> (32 - n)) & 1)) if n < 32 else (0, n == 32 and bool(v & 1))
    if typ == 1:
        return (v >> n, bool((v >> (n - 1)) & 1)) if n < 32 else (0, n == 32 and bool(v >> 31))
    if typ == 2:
        sv = v - (1 << 32) if v >> 31 else v
        return ((sv >> n) & MASK, bool((sv >> (n - 1)) & 1)) if n < 32 else (MASK * (v >> 31), bool(v >> 31))
    r = ror(v, n)
    return r, bool(r >> 31)


def addc(a, b, cin):
    r = a + b + cin
    res = r & MASK
    return res, r > MASK, bool(((a ^ res) & (b ^ res)) >> 31)


class Core:
    def __init__(self, elf, base=0, cp=None, dirty_tests=0):
        self.elf, self.base = elf, base
        self.r = [0] * 16
        self.n = self.z = self.c = self.v = False
        self.cp = {CP[k]: v for k, v in (cp or {}).items()}
        self.ops, self.loads, self.stores = [], [], {}
        self.dirty_tests = dirty_tests
        self.code = {}

    def addr_of(self, name):
        return self.base + sym(self.elf, name).value

    def reg(self, i, pc):
        return (pc + 8) & MASK if i == 15 else self.r[i]

    def load(self, a):
        self.loads.append(a)
        if a in self.stores:
            return self.stores[a]
        try:
            return word(self.elf, a - self.base)
        except ValueError:
            return 0

    def passes(self, cond):
        n, z, c, v = self.n, self.z, self.c, self.v
        return (z, not z, c, not c, n, not n, v, not v, c and not z, not c or z,
                n == v, n != v, not z and n == v, z or n != v, True)[cond]

    def run(self, entry, steps=400000):
        self.r[14], self.r[15] = RET, entry
        for _ in range(steps):
            pc = self.r[15]
            if pc == RET:
                return
            if pc not in self.code:
                self.code[pc] = word(self.elf, pc - self.base)
            self.step(pc, self.code[pc])
        raise AssertionError(f"no return after {steps} instructions (pc 0x{self.r[15]:x})")

    def step(self, pc, w):
        self.r[15] = pc + 4
        if w >> 28 == 0xF:
            if w != ISB_INSN:
                raise Unsupported(f"0x{w:08x} at 0x{pc:x}")
            self.ops.append(("isb", None))
            return
        if not self.passes(w >> 28):
            return
        kind = (w >> 25) & 7
        if kind == 5:                                   # b, bl
            if w & (1 << 24):
                self.r[14] = pc + 4
            self.r[15] = (pc + 8 + 4 * ((w & 0xFFFFFF) - ((w & 0x800000) << 1))) & MASK
        elif kind == 7 and w & 0x10 and not w & (1 << 24):
            self.coproc(pc, w)
        elif kind in (2, 3):
            self.single(pc, w)
        elif kind == 4:
            self.multiple(pc, w)
        elif kind in (0, 1):
            self.data(pc, w)
        else:
            raise Unsupported(f"0x{w:08x} at 0x{pc:x}")

    def data(self, pc, w):
        if (w & 0x0FFFFFF0) == 0x012FFF10:              # bx
            self.r[15] = self.reg(w & 15, pc)
            return
        op, s, rn, rd = (w >> 21) & 15, (w >> 20) & 1, (w >> 16) & 15, (w >> 12) & 15
        if w & (1 << 25):
            rot = 2 * ((w >> 8) & 15)
            b = ror(w & 0xFF, rot)
            sc = bool(b >> 31) if rot else self.c
        else:
            typ, rm = (w >> 5) & 3, w & 15
            if w & 0x10:
                if w & 0x80 or 15 in (rm, rd, rn, (w >> 8) & 15):
                    raise Unsupported(f"0x{w:08x} at 0x{pc:x}")
                b, sc = shift(self.r[rm], typ, self.r[(w >> 8) & 15] & 0xFF, self.c)
            else:
                n = (w >> 7) & 31
                if typ == 3 and n == 0:
                    b, sc = (self.c << 31) | (self.reg(rm, pc) >> 1), bool(self.reg(rm, pc) & 1)
                else:
                    b, sc = shift(self.reg(rm, pc), typ, n or (32 if typ in (1, 2) else 0), self.c)
        if 8 <= op <= 11 and not s:
            raise Unsupported(f"0x{w:08x} at 0x{pc:x}")   # msr, mrs and the like
        a = self.reg(rn, pc)
        c, v = sc, self.v
        if op in (0, 8):
            res = a & b
        elif op in (1, 9):
            res = a ^ b
        elif op == 12:
            res = a | b
        elif op == 13:
            res = b
        elif op == 14:
            res = a & ~b & MASK
        elif op == 15:
            res = ~b & MASK
        else:
            x, y, cin = {2: (a, ~b, 1), 3: (b, ~a, 1), 4: (a, b, 0), 5: (a, b, self.c),
                         6: (a, ~b, self.c), 7: (b, ~a, self.c), 10: (a, ~b, 1), 11: (a, b, 0)}[op]
            res, c, v = addc(x, y & MASK, cin)
        if s:
            if rd == 15 and not 8 <= op <= 11:
                raise Unsupported(f"0x{w:08x} at 0x{pc:x}: writes CPSR")
            self.n, self.z, self.c, self.v = bool(res >> 31), res == 0, c, v
        if not 8 <= op <= 11:
            self.r[rd] = res

    def single(self, pc, w):
        p, u, byte, wb, ld = ((w >> k) & 1 for k in (24, 23, 22, 21, 20))
        rn, rd = (w >> 16) & 15, (w >> 12) & 15
        if byte:
            raise Unsupported(f"0x{w:08x} at 0x{pc:x}")
        if w & (1 << 25):
            if w & 0x10:
                raise Unsupported(f"0x{w:08x} at 0x{pc:x}")
            typ, n = (w >> 5) & 3, (w >> 7) & 31
            off, _ = shift(self.reg(w & 15, pc), typ, n or (32 if typ in (1, 2) else 0), self.c)
        else:
            off = w & 0xFFF
        base = self.reg(rn, pc)
        moved = (base + off if u else base - off) & MASK
        a = moved if p else base
        if ld:
            val = self.load(a)
        else:
            self.stores[a] = self.reg(rd, pc)
        if not p or wb:
            self.r[rn] = moved
        if ld:
            self.r[rd] = val

    def multiple(self, pc, w):
        p, u, s, wb, ld = ((w >> k) & 1 for k in (24, 23, 22, 21, 20))
        if s or not ld:
            raise Unsupported(f"0x{w:08x} at 0x{pc:x}")
        regs = [i for i in range(16) if w >> i & 1]
        base = self.r[(w >> 16) & 15]
        a = base + (4 if p else 0) if u else base - 4 * len(regs) + (0 if p else 4)
        vals = [self.load(a + 4 * k) for k in range(len(regs))]
        if wb:
            self.r[(w >> 16) & 15] = (base + (4 if u else -4) * len(regs)) & MASK
        for i, val in zip(regs, vals):
            self.r[i] = val

    def coproc(self, pc, w):
        if (w >> 8) & 15 != 15:
            raise Unsupported(f"0x{w:08x} at 0x{pc:x}")
        key = ((w >> 21) & 7, (w >> 16) & 15, w & 15, (w >> 5) & 7)
        rt = (w >> 12) & 15
        if w & (1 << 20):                               # mrc
            if key == CP["TEST_CI"]:
                self.ops.append((key, None))
                self.dirty_tests -= 1
                val = 0 if self.dirty_tests >= 0 else 1 << 30
            else:
                val = self.cp.get(key, 0)
            if rt == 15:
                self.n, self.z, self.c, self.v = (bool(val >> k & 1) for k in (31, 30, 29, 28))
            else:
                self.r[rt] = val
        else:
            val = self.reg(rt, pc)
            self.ops.append((key, val))
            if key[1] not in (7, 8):
                self.cp[key] = val


CLOBBER = {"on": {0, 1, 2, 3, 5, 6, 9, 10, 11, 12}, "off": {0, 1, 2, 3, 9, 10, 11, 12},
           "flush": {0, 1, 2, 3, 9, 10, 11, 12}}


def run_op(elf, op, midr, run_addr=0x80008000, start=0, end=0, base=0, cp=None, dirty_tests=0):
    """One operation through its entry and the dispatcher, with the register
    contract checked. Returns the core and the routine the row led to."""
    core = Core(elf, base, dict({"MIDR": midr}, **(cp or {})), dirty_tests)
    core.r[:15] = [0x5A5A0000 + i for i in range(15)]
    core.r[0], core.r[1], core.r[4], core.r[13], core.r[14] = start, end, run_addr, 0xFFF000, RET
    before = list(core.r)
    core.run(core.addr_of(ENTRY[op]))
    for i in range(15):
        if i not in CLOBBER[op]:
            assert core.r[i] == before[i], f"{op} on 0x{midr:08x} changed r{i}"
    table = core.addr_of("processor_cache_table")
    routine = None
    for a in core.code:                             # in the order first run
        if not table <= a < table + ROWS * ROW and elf.function_at(a - base) not in (
                ENTRY[op], "dispatch_cache_op"):
            routine = elf.function_at(a - base)
            break
    evict = core.addr_of("cache_flush_v4_mmu") & ~63
    for a in core.loads:
        assert table <= a < table + ROWS * ROW or (routine == "cache_flush_v4_mmu" and a >= evict), \
            f"{op} on 0x{midr:08x} read 0x{a:x}"
    directory = ((run_addr - 0x4000) & ~0x3FFF) & MASK
    assert all(op == "on" and directory <= a < directory + 0x4000 for a in core.stores), \
        f"{op} on 0x{midr:08x} wrote outside the page directory"
    return core, routine


@pytest.mark.parametrize("midr,row,on,off,flush", MIDRS, ids=[f"{m[0]:08x}" for m in MIDRS])
def test_each_core_reaches_its_routines(elf, midr, row, on, off, flush):
    table = image_table(elf)
    first = next(i for i, (ident, mask, *_) in enumerate(table) if (midr ^ ident) & mask == 0)
    assert first + 1 == row
    want = {op: None if f == "-" else f"cache_{op}_{f}"
            for op, f in (("on", on), ("off", off), ("flush", flush))}
    assert dict(zip(("on", "off", "flush"), table[first][2:])) == want
    # The real entries and dispatcher, run, agree; every routine keeps the contract.
    for op in ("on", "off", "flush"):
        _, reached = run_op(elf, op, midr, start=0x1000, end=0x2000,
                            cp={"CTR": midr, "ID_MMFR0": 3, "SCTLR": 0x78})
        assert reached == want[op], op


# ---------------------------------------------------------------------------
# The routines' work.

A9, A15, ARM926, ARM1136, ARM946, ARM740, FA526, SA110, PXA255 = (
    0x410FC090, 0x412FC0F1, 0x41069265, 0x4107B362, 0x41059461, 0x41807400, 0x66015261,
    0x4401A100, 0x69052D06)
MPCORE = 0x410FB022             # ARM11MPCore: ARMv6 on the CPUID scheme's (ARMv7) row


CANON = {}
for _name, _key in CP.items():
    CANON.setdefault(_key, _name)


def canon(ops):
    """Operations by one name per encoding; a plain name means operand 0."""
    out = []
    for op in ops:
        name, val = op if isinstance(op, tuple) else (op, 0)
        name = CANON[CP[name]] if name in CP else name
        out.append(name if val in (0, None) and name != "SCTLR" else (name, val))
    return out


def named(core):
    return canon((CANON.get(k, "isb" if k == "isb" else str(k)), v) for k, v in core.ops)


V7_SCTLR = 0x10C50852           # TRE and A set, CP15BEN clear
V7_ISAR4 = 0x10011142           # Cortex-A15: Barrier_instrs [19:16] = 1
V7_ON = ((V7_SCTLR | 0x20) & ~0x10000000 | 0x503C) & ~0x2 | 0x400000
OLD_SCTLR = 0x00000078


@pytest.mark.parametrize("midr,cp,expected", [
    (ARM926, {"SCTLR": OLD_SCTLR}, [
        "DSB", "TLBIALL", ("TTBR0", 0x80004000), ("DACR", MASK),
        ("SCTLR", OLD_SCTLR | 0x503D), "TLBIALL"]),
    (ARM1136, {"SCTLR": OLD_SCTLR | 0x2}, [
        ("SCTLR", OLD_SCTLR | 0x400000), "DSB", "TLBIALL", ("TTBR0", 0x80004000), ("DACR", MASK),
        ("SCTLR", OLD_SCTLR | 0x400000 | 0x503D), "TLBIALL"]),
    (FA526, {"SCTLR": OLD_SCTLR}, [
        "IDINV", "DSB", "TLBIALL", ("TTBR0", 0x80004000), ("DACR", MASK),
        ("SCTLR", OLD_SCTLR | 0x100D), "TLBIALL"]),
    (A15, {"SCTLR": V7_SCTLR, "ID_MMFR0": 0x10101105, "TTBCR": 0x800000B7, "ID_ISAR4": V7_ISAR4}, [
        ("SCTLR", V7_SCTLR | 0x20), "isb", "DSB", "TLBIALL", ("TTBR0", 0x80004000),
        ("DACR", 0xFFFFFFFD), ("TTBCR", 0xA0), "CP15ISB", ("SCTLR", V7_ON | 1), "CP15ISB"]),
    (A15, {"SCTLR": V7_SCTLR | 0x20, "ID_MMFR0": 0x10101100}, [
        "DSB", "CP15ISB", ("SCTLR", V7_ON), "CP15ISB"]),
    # An ARMv6 core of the CPUID scheme (ARM11MPCore) has no ISB instruction:
    # with bit 5 read as clear it synchronises with the CP15 barrier.
    (MPCORE, {"SCTLR": V7_SCTLR, "ID_MMFR0": 0x01100103, "ID_ISAR4": 0x00000141}, [
        ("SCTLR", V7_SCTLR | 0x20), "CP15ISB", "DSB", "TLBIALL", ("TTBR0", 0x80004000),
        ("DACR", 0xFFFFFFFD), ("TTBCR", 0), "CP15ISB", ("SCTLR", V7_ON | 1), "CP15ISB"]),
    (ARM946, {"SCTLR": OLD_SCTLR}, [
        ("REGION7_D", 0x3F), ("REGION7_I", 0x3F), ("DCACHEABLE", 0x80), ("ICACHEABLE", 0x80),
        ("BUFFERABLE", 0x80), ("INSN_AP", 0xC000), ("DATA_AP", 0xC000), "DSB", "ICIALLU", "DINV",
        ("SCTLR", OLD_SCTLR | 0x102D), "ICIALLU", "DINV"]),
    (ARM740, {"SCTLR": OLD_SCTLR}, [
        ("REGION7_D", 0x3F), ("DCACHEABLE", 0x80), ("BUFFERABLE", 0x80), ("DATA_AP", 0xC000),
        "INV_ALL_V3", ("SCTLR", OLD_SCTLR | 0xD), "INV_ALL_V3"]),
], ids=["v4_mmu", "v6", "fa526", "v7", "v7_no_vmsa", "v7_row_on_armv6", "v4_mpu", "v3_mpu"])
def test_cache_on_sequence(elf, midr, cp, expected):
    core, _ = run_op(elf, "on", midr, cp=cp)
    assert named(core) == canon(expected)
    # Only an MMU family writes the directory, and then all of it.
    assert len(core.stores) == (4096 if ("TTBR0", 0x80004000) in expected else 0)


def code_sections(elf, base):
    c = (base + sym(elf, "build_section_page_table").value) >> 20
    return {c, c + 1}


@pytest.mark.parametrize("run_addr,base,window", [
    (0x80008000, 0, range(0x800, 0x900)),
    (0x40048000, 0, range(0x401, 0x501)),          # S = 0x40040000 is no section boundary
    (0x00008000, 0, range(0x000, 0x100)),
    (0xF0008000, 0, range(0)),                     # the window wraps: none
    (0xFFF08000, 0, range(0)),
    (0x20008000, 0x80800000, range(0x200, 0x300)),  # code in sections 0x808 and 0x809
])
@pytest.mark.parametrize("midr,attr", [(ARM926, 0x1E), (A15, 0x0E)], ids=["v4", "v7"])
def test_flat_section_map(elf, run_addr, base, window, midr, attr):
    core, _ = run_op(elf, "on", midr, run_addr=run_addr, base=base,
                     cp={"ID_MMFR0": 3, "SCTLR": 0x78})
    d = (run_addr - 0x4000) & ~0x3FFF
    cacheable = set(window) | code_sections(elf, base)
    entries = [core.stores[d + 4 * i] for i in range(4096)]
    assert entries == [i << 20 | (0xC00 | attr if i in cacheable else 0xC12) for i in range(4096)]
    if run_addr == 0x80008000:
        assert entries[0x800] == 0x80000C00 | attr
        assert (entries[0x7FF], entries[0x900]) == (0x7FF00C12, 0x90000C12)


@pytest.mark.parametrize("midr,expected", [
    (ARM926, [("SCTLR", 0x5072), "IDINV", "TLBIALL"]),
    (A9, [("SCTLR", 0x507A), "TLBIALL", "BPIALL", "DSB", "CP15ISB"]),
    (ARM946, [("SCTLR", 0x5072), "DSB", "DINV", "ICIALLU"]),
    (ARM740, [("SCTLR", 0x5072), "INV_ALL_V3"]),
], ids=["v4_mmu", "v7", "v4_mpu", "v3_mpu"])
def test_cache_off_keeps_the_i_bit(elf, midr, expected):
    core, _ = run_op(elf, "off", midr, cp={"SCTLR": 0x507F})
    assert named(core) == canon(expected)


@pytest.mark.parametrize("midr,cp,flag,expected", [
    (SA110, {}, 0, ["ICIALLU", "DINV", "DSB"]),
    (SA110, {}, 1, []),
    (ARM926, {}, 0, ["TEST_CI", "ICIALLU", "DSB"]),
    (ARM926, {}, 1, []),
    (ARM1136, {}, 0, ["DCCIALL", "ICIALLU", "UCCIALL", "DSB"]),
    (ARM1136, {}, 1, ["ICIALLU", "DSB"]),
    (A9, {"SCTLR": 0x20, "ID_MMFR1": 0x10000}, 0, ["DCCIALL", "DSB", "ICIALLU", "DSB", "CP15ISB"]),
    (A9, {"SCTLR": 0, "ID_MMFR1": 0x10000, "ID_ISAR4": V7_ISAR4}, 1,
     [("SCTLR", 0x20), "isb", "DSB", "ICIALLU", "DSB", "CP15ISB"]),
    (MPCORE, {"SCTLR": 0, "ID_ISAR4": 0x00000141}, 1,
     [("SCTLR", 0x20), "CP15ISB", "DSB", "ICIALLU", "DSB", "CP15ISB"]),
    (A9, {"SCTLR": 0x20}, 1, ["DSB", "ICIALLU", "DSB", "CP15ISB"]),
    (FA526, {}, 0, ["DCCIALL", "ICIALLU", "DSB"]),
    (FA526, {}, 1, []),
    (ARM946, {}, 1, []),
    (ARM740, {}, 0, ["INV_ALL_V3"]),
    (ARM740, {}, 1, []),
])
def test_clean_sequence_and_deferral(elf, midr, cp, flag, expected):
    core, _ = run_op(elf, "flush", midr, run_addr=0x80008000 | flag, start=0x1000, end=0x2000,
                     cp=dict({"CTR": midr}, **cp))
    assert named(core) == canon(expected)
    if flag:
        table = core.addr_of("processor_cache_table")
        assert all(table <= a < table + ROWS * ROW for a in core.loads)   # no eviction reads


def test_clean_by_index_visits_every_entry(elf):
    core, _ = run_op(elf, "flush", ARM946)
    ops = named(core)
    assert [v for k, v in core.ops[:512]] == [
        i << 26 | s << 5 for s in range(7, -1, -1) for i in range(63, -1, -1)]
    assert ops[512:] == ["ICIALLU", "DSB"]


def test_test_clean_loops_until_clean(elf):
    core, _ = run_op(elf, "flush", ARM926, dirty_tests=5)
    assert named(core) == ["TEST_CI"] * 6 + ["ICIALLU", "DSB"]


@pytest.mark.parametrize("ctr,reads,step,base", [
    (None, 2048, 32, 0),                           # no cache type register: CTR reads MIDR
    (5 << 18 | 2 << 12, 1024, 32, 0),              # 16 KiB cache, 32-byte lines
    (5 << 18 | 1 << 14 | 2 << 12, 1536, 32, 0),    # M bit: one and a half times
    (0x0F1AA1AA & ~(7 << 18) | 3 << 18, 256, 32, 0),
    (1 << 18 | 3 << 12, 32, 64, 0),
    (5 << 18 | 2 << 12, 1024, 32, 0xA0010000),     # reads follow the image as loaded
])
def test_eviction_reads(elf, ctr, reads, step, base):
    core, _ = run_op(elf, "flush", PXA255, base=base,
                     cp={"CTR": PXA255 if ctr is None else ctr})
    table = core.addr_of("processor_cache_table")
    first = core.addr_of("cache_flush_v4_mmu") & ~63
    assert [a for a in core.loads if not table <= a < table + ROWS * ROW] == [
        first + step * k for k in range(reads)]
    assert named(core) == ["ICIALLU", "DINV", "DSB"]


LINE64, LINE32 = 0x8444C004, 0x8433C003     # CTR with DminLine 4 and 3: 64- and 32-byte lines


@pytest.mark.parametrize("start,end,ctr,mmfr1,lines", [
    (0x1001, 0x1041, LINE64, 0, [0x1000, 0x1040]),
    (0x1000, 0x1000, LINE64, 0, []),
    (0x1010, 0x1010, LINE64, 0, [0x1000]),
    (0x7FFFFFC0, 0x80000041, LINE64, 0, [0x7FFFFFC0, 0x80000000, 0x80000040]),
    (0xFFFFFF80, 0xFFFFFFFF, LINE64, 0, [0xFFFFFF80, 0xFFFFFFC0]),     # stops at the top
    (0x1001, 0x1041, LINE32, 0, [0x1000, 0x1020, 0x1040]),
    # only ID_MMFR1[19:16] offers the whole-cache operation
    (0x1000, 0x1040, LINE64, 0xFFF0FFFF, [0x1000]),
])
def test_v7_clean_by_line(elf, start, end, ctr, mmfr1, lines):
    core, _ = run_op(elf, "flush", A15, start=start, end=end,
                     cp={"SCTLR": 0x20, "CTR": ctr, "ID_MMFR1": mmfr1})
    assert [v for k, v in core.ops if k == CP["DCCIMVAC"]] == lines
    assert named(core)[len(lines):] == ["DSB", "ICIALLU", "DSB", "CP15ISB"]


# ---------------------------------------------------------------------------
# Placement.


def test_mmu_switch_and_return_share_one_block(elf):
    s = sym(elf, "enable_mmu_common")
    code = [(a, word(elf, a)) for a in range(s.value, s.value + s.size, 4)]
    write = max(i for i, (_, w) in enumerate(code) if w & 0xFFFF0FFF == 0xEE010F10)
    (wa, _), (ra, read), (xa, ret) = code[write:write + 3]
    assert read & 0xFFFF0FFF == 0xEE110F10, "SCTLR is read back right after the write"
    # The return writes pc from lr and the value read back.
    assert ret >> 26 & 3 == 0 and ret >> 12 & 15 == 15 and ret >> 16 & 15 == 14
    assert ret & 15 == read >> 12 & 15
    assert wa // 32 == xa // 32


def test_layer_order_and_one_clean_range(elf):
    funcs = sorted((s for s in elf.symbols if s.info & 0xF == 2 and s.size), key=lambda s: s.value)
    on_side = ["cache_on", "build_section_page_table", "enable_mmu_common"] + [
        n for n in ROUTINES if n.startswith("cache_on_")]
    off_side = ["cache_off", "cache_clean_flush"] + [
        n for n in ROUTINES if n.startswith(("cache_off_", "cache_flush_"))]
    d, t, te = (sym(elf, n) for n in ("dispatch_cache_op", "processor_cache_table",
                                       "processor_cache_table_end"))
    assert d.value < t.value < sym(elf, "cache_off").value < sym(elf, "cache_clean_flush").value
    assert all(sym(elf, n).value + sym(elf, n).size <= d.value for n in on_side)
    assert all(sym(elf, n).value >= te.value for n in off_side)
    end = max(sym(elf, n).value + sym(elf, n).size for n in off_side)
    # From the dispatcher to the last clean routine: code and table, gaps
    # only for alignment.
    pieces = [(s.value, s.value + s.size) for s in funcs if d.value <= s.value < end]
    pieces.append((t.value, te.value))
    pieces.sort()
    assert pieces[0][0] == d.value and pieces[-1][1] == end
    assert all(b[0] - a[1] in range(0, 32) for a, b in zip(pieces, pieces[1:]))
