"""The hypervisor stub on its own, driven by a bare probe program on virt
with the virtualization extensions (hyp_probe/probe.S): what the install
resets, each hypervisor call from SVC, the way back to HYP, and an HVC made
in HYP. The boot tests only see the stub's use on the boot road; this shows
the answers no boot asks for."""

import os

import pytest

import qemu

PROBE = os.path.join(qemu.HERE, "hyp_probe", "probe.S")
BASE = 0x40100000


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("hyp-probe"))
    with open(PROBE) as f:
        binary = qemu.assemble(f.read(), d, "probe")
    syms = qemu.elf_symbols(os.path.join(d, "probe.elf"))
    cmd = qemu.command("virt,virtualization=on", cpu="cortex-a15", workdir=d,
                       extra=["-device", f"loader,file={binary},addr={BASE:#x},cpu-num=0"])
    points = {"hvc_in_hyp": BASE + syms["hvc_in_hyp"],
              "slot2": BASE + syms["hyp_stub_vectors"] + 8}
    trace = qemu.trace_breakpoints(cmd, points, timeout=30, max_hits=3)
    report = trace.report
    values = {k: int(v, 16) for k, v in report.lines if v.startswith("0x")}
    values["probe_vectors"] = BASE + syms["probe_vectors"]
    return trace, values, BASE + syms["hyp_stub_vectors"]


def test_install_in_hyp_resets_the_hyp_state(probe):
    trace, v, vectors = probe
    assert v["stub_vectors"] == vectors, trace.report
    assert v["hvbar"] == vectors
    assert v["hcr"] == 0 and v["hstr"] == 0
    assert v["hcptr"] & 0x80100c00 == 0          # TCPAC, TTA, CP11, CP10
    assert v["hsctlr"] & 0x1007 == 0             # I, C, A, M
    assert v["hdcr"] & ~0x1f == 0                # HPMN kept, every trap off
    assert v["sctlr"] & 0x20 and not v["sctlr"] & 0x180180   # CP15BEN; ITD, SED, WXN, UWXN
    assert v["vpidr"] == v["midr"] and v["vmpidr"] == v["mpidr"]
    assert (v["hyp_keep_r5"], v["hyp_keep_r8"], v["hyp_keep_r12"]) == \
        (0x55555555, 0x88888888, 0xCCCCCCCC)


def test_svc_sees_true_ids_and_install_there_changes_nothing(probe):
    trace, v, _ = probe
    assert v["svc_cpsr"] & 0x1f == 0x13, trace.report
    assert v["svc_midr"] == v["midr"]            # neither trapped nor made up
    assert v["svc_install_changed"] == 0


def test_hypervisor_calls_from_svc(probe):
    trace, v, vectors = probe
    # unknown function: the answer in r0, r1 and r2 untouched
    assert (v["bad_call_r0"], v["bad_call_r1"], v["bad_call_r2"]) == \
        (0x0BADCA11, 0x11111111, 0x22222222), trace.report
    # set-vectors answers 0 and the next HVC lands in the new table
    assert v["set_vectors_r0"] == 0
    assert v["probe_trap_hvbar"] == v["probe_vectors"] and v["probe_trap_r0"] == 0x77
    assert v["after_probe_trap_r0"] == 0


def test_soft_restart_continues_in_hyp_and_hvc_there_spins(probe):
    trace, v, vectors = probe
    assert "soft_restart_returned" not in v, trace.report
    assert v["restart_cpsr"] & 0x1f == 0x1A
    assert v["restart_hvbar"] == vectors
    assert "hvc_in_hyp_returned" not in v
    assert trace.names() == ["hvc_in_hyp", "slot2", "slot2"], trace.gdb_output
