"""What the road does on real firmware, seen through QEMU's gdb stub: with
the firmware's MMU on, the caches are never turned on by the image; in HYP
with the HYP MMU on (U-Boot with virtualization=on), HVBAR points at the
re-entry vectors and exceptions to HYP are taken in ARM state from the
re-entry's HYP step on, and the kernel is entered through slot 2.

Breakpoints need the image's load address: a first boot's final memory
map shows it (the firmware loads the same image the same way each time),
and a hit on the PE entry in the traced run proves it right."""

import pytest

import qemu
import uefi

HSCTLR_TE = 1 << 30


@pytest.fixture(scope="module")
def road(image_paths):
    img, elf = image_paths
    return img, qemu.elf_symbols(elf)


def points(syms, base, names):
    return {n: base + syms[n] for n in names}


def test_edk2_never_turns_the_caches_on(road, tmp_path):
    img, syms = road
    first = uefi.edk2_kernel(img, str(tmp_path / "first"), cmdline="vx", timeout=60)
    assert first.report.finished, str(first)
    base = uefi.image_base(first.report, img)
    cache_on = [n for n in syms if n == "cache_on" or n.startswith("cache_on_")]
    cmd = uefi.edk2_kernel_command(img, str(tmp_path / "traced"), cmdline="vx")
    trace = qemu.trace_breakpoints(
        cmd, points(syms, base, ["uefi_image_entry", "enter_from_uefi", "jump_to_kernel",
                                 *cache_on]), timeout=90)
    names = trace.names()
    assert names[:1] == ["uefi_image_entry"], trace.gdb_output[-2000:]
    assert "enter_from_uefi" in names and "jump_to_kernel" in names, names
    assert not set(cache_on) & set(names), names
    assert trace.report.finished and trace.report.all("vexal-test-kernel")[-1] == "end status=0"


def test_uboot_hyp_reentry_vectors(road, tmp_path):
    img, syms = road
    first = uefi.uboot(img, str(tmp_path / "first"), hyp=True, timeout=60)
    assert first.report.finished, str(first)
    base = uefi.image_base(first.report, img)
    after_step_4 = ["tree_clean", "boot_fixup_and_decompress", "enter_kernel_from_hyp"]
    cmd = uefi.uboot_command(img, str(tmp_path / "traced"), hyp=True)
    trace, run = uefi.trace_uboot(
        cmd, uefi.uboot_commands(None),
        points(syms, base, ["uefi_image_entry", *after_step_4, "jump_to_kernel"]),
        timeout=90, regs=("VBAR_EL2", "SCTLR_EL2", "cpsr"))
    hits = {h.name: h for h in trace.hits}
    assert trace.names()[:1] == ["uefi_image_entry"], trace.gdb_output[-2000:]
    for name in after_step_4:
        regs = hits[name].regs
        assert regs["VBAR_EL2"] == base + syms["hyp_reentry_vectors"], (name, regs)
        assert regs["SCTLR_EL2"] & HSCTLR_TE == 0, (name, regs)
        assert regs["cpsr"] & 0x1F == 0x1A, (name, regs)
    # The final HVC arrives at slot 2 with the HYP MMU still on; the kernel
    # is entered with it off.
    assert hits["enter_kernel_from_hyp"].regs["SCTLR_EL2"] & 1 == 1
    assert hits["jump_to_kernel"].regs["SCTLR_EL2"] & 0x5 == 0
    assert trace.names().index("enter_kernel_from_hyp") < trace.names().index("jump_to_kernel")
    assert run.report.finished and run.report.all("vexal-test-kernel")[-1] == "end status=0"
