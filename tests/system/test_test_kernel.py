"""The test kernel booted on its own, without an image: it must report what
QEMU's loader or ours really passed, and its own checks (image checksum,
page directory) must catch the faults they exist for. These runs also guard
the harness (qemu.py, the tests' loader, the gdb tracer) that the boot-road
tests rely on."""

import os
import struct

import pytest

import qemu

MODE_USR, MODE_SVC, MODE_HYP = 0x10, 0x13, 0x1A
PSR_I, PSR_F = 0x80, 0x40


@pytest.fixture(scope="module")
def kernel(standalone_kernel):
    return standalone_kernel(4096)


def assert_clean(r):
    assert r.returncode == 0 and not r.timed_out, str(r)
    assert r.finished and r["vexal-test-kernel"] == "begin", str(r)
    assert r.all("vexal-test-kernel")[-1] == "end status=0", str(r)
    assert r["image"] == "intact", str(r)


# (machine, cpu, load address, r1, r2, what r2 holds)
QEMU_LOADER = [
    ("virt", "cortex-a15", 0x40010000, 0xFFFFFFFF, 0x44000000, "dtb"),
    ("vexpress-a9", None, 0x60010000, 0x8E0, 0x60000100, "atags"),
    ("versatilepb", None, 0x10000, 0x183, 0x100, "atags"),
]


@pytest.mark.parametrize("machine,cpu,load,r1,r2,tree", QEMU_LOADER)
def test_reports_what_qemus_loader_passes(kernel, machine, cpu, load, r1, r2, tree):
    r = qemu.boot(machine, cpu=cpu, image=kernel[0], timeout=20)
    assert_clean(r)
    assert r.num("run_address") == load
    assert (r.num("r0"), r.num("r1"), r.num("r2")) == (0, r1, r2)
    assert r.num("cpsr") & 0xDF == MODE_SVC | PSR_I | PSR_F
    assert r.num("sctlr") & 0x5 == 0
    assert r["pgdir"] == "absent"
    ram = qemu.RAM_START[machine]
    if tree == "dtb":
        assert r["dtb"].startswith("yes ")
        assert r["root"] == "#address-cells=0x2 #size-cells=0x2"
        assert r.all("memory") == [f"memory@{ram:x} reg=<0x0 {ram:#x} 0x0 0x8000000>"]
    else:
        assert (r["dtb"], r["atags"]) == ("no", "core")
        assert r.all("atag_mem") == [f"start={ram:#x} size=0x8000000"]


# (loader mode, masks, what r2 gets); r0 and r1 are always odd values.
LOADER_ENTRIES = [
    ("svc", 0xC0, "none"),
    ("sys", 0x00, "tree"),
    ("irq", 0x80, "atags"),
    ("usr", 0x00, "none"),
    ("usr", 0xC0, "tree"),
    ("usr", 0x40, "atags"),
]


@pytest.mark.parametrize("mode,masks,r2", LOADER_ENTRIES)
def test_reports_mode_and_registers_our_loader_sets(kernel, tmp_path, mode, masks, r2):
    loader = qemu.Loader(0x40200000, r0=0x5A5A0001, r1=0x12345678, mode=mode, masks=masks,
                         r2=qemu.VIRT_DTB if r2 == "tree" else 0,
                         atags=[(0x40000000, 0x8000000)] if r2 == "atags" else None)
    r = qemu.boot("virt", cpu="cortex-a15", image=kernel[0], loader=loader,
                  workdir=str(tmp_path), timeout=20)
    assert_clean(r)
    assert r.num("run_address") == 0x40200000 and r["pgdir"] == "absent"
    assert (r.num("r0"), r.num("r1")) == (0x5A5A0001, 0x12345678)
    assert r.num("cpsr") & 0xDF == qemu.MODES[mode] | masks
    if mode == "usr":
        assert r["sctlr"] == "unreadable in user mode"
    else:
        assert r.num("sctlr") & 1 == 0 and "midr" in r
    if r2 == "tree":
        assert r.num("r2") == qemu.VIRT_DTB and r["dtb"].startswith("yes ")
        assert r.all("memory") == ["memory@40000000 reg=<0x0 0x40000000 0x0 0x8000000>"]
    elif r2 == "atags":
        assert r.num("r2") == loader.atag_address(str(tmp_path))
        assert (r["dtb"], r["atags"], r["atag_mem"]) == ("no", "core",
                                                        "start=0x40000000 size=0x8000000")
    else:
        assert (r.num("r2"), r["dtb"], r["atags"]) == (0, "no", "none")


def test_reset_mode_is_hyp_with_virtualization(kernel, tmp_path):
    loader = qemu.Loader(0x40200000, mode="reset", r2=qemu.VIRT_DTB)
    r = qemu.boot("virt,virtualization=on", cpu="cortex-a15", image=kernel[0], loader=loader,
                  workdir=str(tmp_path), timeout=20)
    assert_clean(r)
    assert r.num("cpsr") & 0x1F == MODE_HYP and r.num("hsctlr") & 0x5 == 0


def test_loader_answers_enter_svc_from_user_mode(kernel, tmp_path):
    # A User-mode caller asks for supervisor mode, then enters the kernel:
    # the kernel must find SVC, interrupts masked, r1 and r2 as they were.
    kernel_addr = 0x40400000
    probe = qemu.assemble(f"""
        mov r0, #0x17
        svc 0x123456
        mov r0, #0
        ldr pc, ={kernel_addr:#x}
    """, str(tmp_path), "probe")
    loader = qemu.Loader(0x40200000, r1=0xC0FFEE, mode="usr", atags=[(0x40000000, 0x8000000)])
    r = qemu.boot("virt", cpu="cortex-a7", image=probe, loader=loader, workdir=str(tmp_path),
                  blobs=[(kernel[0], kernel_addr)], timeout=20)
    assert_clean(r)
    assert r.num("cpsr") & 0xDF == MODE_SVC | PSR_I | PSR_F
    assert (r.num("r1"), r.num("r2")) == (0xC0FFEE, loader.atag_address(str(tmp_path)))


DTS = """/dts-v1/;
/ {
    #address-cells = <2>;
    #size-cells = <1>;
    chosen {
        bootargs = "console=ttyAMA0 quiet";
        vexal,usable-memory-range = <0x0 0x41000000 0x1000000>;
    };
    memory@40000000 {
        device_type = "memory";
        reg = <0x0 0x40000000 0x4000000 0x1 0x0 0x1000>;
    };
    ram@44000000 {
        device_type = "memory";
        reg = <0x0 0x44000000 0x4000000>;
        vexal,usable-memory = <0x0 0x44100000 0x100000>;
    };
    flash@0 { reg = <0x0 0x0 0x4000000>; };
};
"""


def test_reports_a_tree_as_given(kernel, tmp_path):
    dtb = qemu.compile_dts(DTS, str(tmp_path))
    loader = qemu.Loader(0x40200000, r2=0x40800000)
    r = qemu.boot("virt", cpu="cortex-a15", image=kernel[0], loader=loader,
                  blobs=[(dtb, 0x40800000)], workdir=str(tmp_path), timeout=20)
    assert_clean(r)
    assert r["dtb"] == f"yes totalsize={os.path.getsize(dtb):#x} version=0x11"
    assert r["root"] == "#address-cells=0x2 #size-cells=0x1"
    assert r.all("memory") == [
        "memory@40000000 reg=<0x0 0x40000000 0x4000000 0x1 0x0 0x1000>",
        "ram@44000000 reg=<0x0 0x44000000 0x4000000> usable=<0x0 0x44100000 0x100000>"]
    assert r.all("chosen") == ["bootargs=console=ttyAMA0 quiet",
                               "vexal,usable-memory-range=<0x0 0x41000000 0x1000000>"]


@pytest.fixture(scope="module")
def big_kernel(standalone_kernel):
    return standalone_kernel(12 * 1024 * 1024)


@pytest.mark.parametrize("offset", [None, 0x8, 0x801234, -5, -1])
def test_image_check_finds_the_first_corrupt_block(big_kernel, tmp_path, offset):
    data = bytearray(open(big_kernel[0], "rb").read())
    table = struct.unpack_from("<I", data, 12)[0]
    if offset is not None:
        data[offset] ^= 0x10
    path = tmp_path / "kernel.bin"
    path.write_bytes(data)
    r = qemu.boot("virt", cpu="cortex-a15", image=str(path), timeout=30)
    assert r.finished, str(r)
    load = 0x40010000
    if offset is None:
        assert_clean(r)
        assert r.num("image_size") == len(data)
    elif offset == 0x8:                    # the size word of the header
        assert r["image"] == f"corrupt at {load:#x} (header)"
    elif offset < 0:                       # the table, or the CRC of the table
        assert r["image"] == f"corrupt at {load + table:#x} (checksum table)"
    else:
        block = (offset % len(data)) & ~0xFFF
        assert r["image"] == f"corrupt at {load + block:#x} blocks=1 of 0x1000 bytes"
    if offset is not None:
        assert r.returncode == 1 and r.all("vexal-test-kernel")[-1] == "end status=1"


def flat_directory(run, attr, code):
    """The 16 KiB directory that the boot code's page-table routine builds."""
    d = (run - 0x4000) & ~0x3FFF
    s = d & ~0x3FFFF
    e = (s + 0x10000000) & 0xFFFFFFFF
    words = [(i << 20) | 0xC02 | (attr if s <= i << 20 < e else 0x10) for i in range(4096)]
    for c in (code, code + 1):
        words[c] = (c << 20) | attr | 0xC04
    return d, words


def poke(index, value):
    return lambda w: w.__setitem__(index, value)


# (name, run address, attribute set, code section, fault, expected pgdir line)
PGDIRS = [
    ("v7 code outside window", 0x40010000, 0x0E, 0x7FF, None,
     "ok attr=0x0e window=0x400-0x4ff extra=0x7ff,0x800"),
    ("v4 code inside window", 0x40010000, 0x1E, 0x410, None,
     "ok attr=0x1e window=0x400-0x4ff extra=none"),
    ("code across the window end", 0x40010000, 0x0E, 0x4FF, None,
     "ok attr=0x0e window=0x400-0x4ff extra=0x500"),
    ("window from the section above S", 0x60048000, 0x0E, 0x610, None,
     "ok attr=0x0e window=0x601-0x700 extra=none"),
    ("uncached hole in the window", 0x40010000, 0x0E, 0x7FF, poke(0x480, 0x48000C12),
     "bad index=0x480 value=0x48000c12"),
    ("third cacheable section", 0x40010000, 0x0E, 0x7FF, poke(0x900, 0x90000C0E),
     "bad index=0x900 value=0x90000c0e"),
    ("extras not adjacent", 0x40010000, 0x0E, 0x7FF, lambda w: (
        w.__setitem__(0x800, 0x80000C12), w.__setitem__(0x802, 0x80200C0E)),
     "bad index=0x802 value=0x80200c0e"),
    ("mixed attribute sets", 0x40010000, 0x0E, 0x7FF, poke(0x4FF, 0x4FF00C1E),
     "bad index=0x4ff value=0x4ff00c1e"),
    ("access permissions", 0x40010000, 0x0E, 0x7FF, poke(0x123, 0x12300812),
     "bad index=0x123 value=0x12300812"),
    ("domain", 0x40010000, 0x0E, 0x7FF, poke(0x124, 0x12400C32),
     "bad index=0x124 value=0x12400c32"),
    ("bit 9", 0x40010000, 0x0E, 0x7FF, poke(0x125, 0x12500E12),
     "bad index=0x125 value=0x12500e12"),
    ("not flat", 0x40010000, 0x0E, 0x7FF, poke(0x200, 0x20100C12),
     "bad index=0x200 value=0x20100c12"),
    ("coarse table descriptor", 0x40010000, 0x0E, 0x7FF, poke(0x5, 0x00500C11),
     "bad index=0x5 value=0x00500c11"),
    ("nothing there", 0x40010000, 0x0E, 0x7FF, lambda w: w.__setitem__(slice(None), [0] * 4096),
     "absent"),
]


@pytest.mark.parametrize("name,run,attr,code,fault,expected", PGDIRS, ids=[p[0] for p in PGDIRS])
def test_page_directory_check(kernel, tmp_path, name, run, attr, code, fault, expected):
    d, words = flat_directory(run, attr, code)
    if fault:
        fault(words)
    blob = tmp_path / "pgdir.bin"
    blob.write_bytes(struct.pack("<4096I", *words))
    if run == 0x40010000:      # where QEMU's own loader puts a raw kernel on virt
        r = qemu.boot("virt", cpu="cortex-a15", image=kernel[0], blobs=[(str(blob), d)],
                      workdir=str(tmp_path), timeout=20)
    else:
        r = qemu.boot("vexpress-a9", image=kernel[0], blobs=[(str(blob), d)],
                      loader=qemu.Loader(run, addr=0x60100000), workdir=str(tmp_path),
                      timeout=20)
    assert r.finished and r.num("run_address") == run, str(r)
    assert r["pgdir"] == expected
    bad = expected.startswith("bad")
    assert r.returncode == int(bad) and r.all("vexal-test-kernel")[-1] == f"end status={int(bad)}"


def test_timeout_stops_a_run_that_never_ends(tmp_path):
    spin = qemu.assemble("b .\n", str(tmp_path), "spin")
    r = qemu.boot("virt", cpu="cortex-a15", image=spin, workdir=str(tmp_path), timeout=2)
    assert r.timed_out and r.returncode is not None and r.raw == ""


def test_breakpoint_trace_gives_hits_in_order_with_r0_text(tmp_path):
    prog = qemu.assemble("""
        adr r0, one
        bl mark
        adr r0, two
        bl mark
        adr r0, last
    halt:
        b halt
    mark:
        bx lr
    never:
        b never
    one: .asciz "first"
    two: .asciz "second"
    last: .asciz "stopped here"
    """, str(tmp_path), "prog")
    syms = qemu.elf_symbols(str(tmp_path / "prog.elf"))
    points = {n: 0x40010000 + syms[n] for n in ("mark", "halt", "never")}
    cmd = qemu.command("virt", cpu="cortex-a15", image=prog, workdir=str(tmp_path))
    t = qemu.trace_breakpoints(cmd, points, timeout=30, stop_at={"halt"})
    assert t.names() == ["mark", "mark", "halt"], t.gdb_output
    assert [h.text for h in t.hits] == ["first", "second", "stopped here"]
    assert t.hits[2].pc == points["halt"] and not t.report.timed_out
