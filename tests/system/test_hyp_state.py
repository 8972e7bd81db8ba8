"""HYP state that no boot shows on its own, through the bare probes of
hyp_probe/: the hypervisor stub's install on both interrupt controllers of
virt (HDCR's HPMN kept; with GICv3's system registers the virtual CPU
interface switched off even when it was on), and the image's own kernel
entry from HYP through hyp_reentry_vectors with HSCTLR's C bit on."""

import os

import pytest

import qemu

HERE = os.path.join(qemu.HERE, "hyp_probe")
PROBE_BASE = 0x40100000
HSCTLR_M, HSCTLR_C, HSCTLR_I = 0x1, 0x4, 0x1000
ICC_SRE_SRE, ICC_SRE_ENABLE = 0x1, 0x8
ICH_HCR_EN = 0x1
HPMN = 0x1F


def values(report):
    return {k: int(v, 16) for k, v in report.lines if v.startswith("0x")}


@pytest.fixture(scope="module")
def stub_probe(tmp_path_factory):
    """stub_probe(gic): what hyp_probe/probe.S saw on virt with that GIC."""
    done = {}

    def run(gic):
        if gic not in done:
            d = str(tmp_path_factory.mktemp(f"hyp-probe-gic{gic}"))
            with open(os.path.join(HERE, "probe.S")) as f:
                binary = qemu.assemble(f.read(), d, "probe")
            syms = qemu.elf_symbols(os.path.join(d, "probe.elf"))
            cmd = qemu.command(f"virt,virtualization=on,gic-version={gic}", cpu="cortex-a15",
                               workdir=d, extra=["-device", f"loader,file={binary},"
                                                 f"addr={PROBE_BASE:#x},cpu-num=0"])
            # The probe ends spinning in the stub's slot 2.
            t = qemu.trace_breakpoints(cmd, {"slot2": PROBE_BASE + syms["hyp_stub_vectors"] + 8},
                                       timeout=30, stop_at={"slot2"})
            assert t.names() == ["slot2"], str(t.report)
            done[gic] = values(t.report), t.report
        return done[gic]
    return run


@pytest.mark.parametrize("gic", [2, 3])
def test_install_keeps_hpmn_and_clears_the_rest_of_hdcr(stub_probe, gic):
    v, report = stub_probe(gic)
    assert v["hdcr_before"] == 0x63, report            # the probe's HPMN and two traps
    assert v["hdcr"] == 0x03


def test_gicv3_install_opens_the_system_registers_and_stops_the_virtual_interface(stub_probe):
    v, report = stub_probe(3)
    assert v["ich_hcr_before"] & ICH_HCR_EN, report    # the probe turned it on
    assert v["icc_hsre"] & (ICC_SRE_SRE | ICC_SRE_ENABLE) == ICC_SRE_SRE | ICC_SRE_ENABLE
    assert v["ich_hcr"] == 0


def test_gicv2_install_touches_no_gic_register(stub_probe):
    v, report = stub_probe(2)
    # ID_PFR1 says no system registers: the probe reads none, and the stub
    # would have taken an undefined-instruction exception on one.
    assert "icc_hsre" not in v and "ich_hcr" not in v, report
    assert v["hdcr"] == 0x03


@pytest.mark.parametrize("hsctlr_set", [HSCTLR_C, HSCTLR_C | HSCTLR_I, 0],
                         ids=["C", "C and I", "neither"])
def test_the_kernel_entry_from_hyp_turns_hsctlr_c_off(road, tmp_path, hsctlr_set):
    img, elf, _ = road
    syms = qemu.elf_symbols(elf)
    load = 0x40400000
    d = str(tmp_path)
    with open(os.path.join(d, "params.inc"), "w") as f:
        f.write(f".equ REENTRY_VECTORS, {load + syms['hyp_reentry_vectors']:#x}\n"
                f".equ PROBE_STACK, 0x40300000\n"
                f".equ HSCTLR_SET, {hsctlr_set:#x}\n")
    with open(os.path.join(HERE, "reentry.S")) as f:
        binary = qemu.assemble(f.read(), d, "reentry")
    r = qemu.boot("virt,virtualization=on", cpu="cortex-a15", blobs=[(img, load)], workdir=d,
                  extra=["-device", f"loader,file={binary},addr={PROBE_BASE:#x},cpu-num=0"],
                  timeout=30)
    v = values(r)
    assert v["cpsr_before"] & 0x1F == 0x1A, str(r)
    assert v["hsctlr_before"] & hsctlr_set == hsctlr_set
    assert "hvc_returned" not in v, str(r)
    assert (v["kernel_r0"], v["kernel_r1"], v["kernel_r2"]) == (0, 0x12345678, 0x4EE00000), str(r)
    assert v["kernel_cpsr"] & 0x1F == 0x1A
    # M and C off, every other bit as it was.
    assert v["kernel_hsctlr"] == v["hsctlr_before"] & ~(HSCTLR_M | HSCTLR_C), \
        f"HSCTLR {v['hsctlr_before']:#x} -> {v['kernel_hsctlr']:#x}"
