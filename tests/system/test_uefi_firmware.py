"""The image on real UEFI firmware: edk2 (AAVMF32) on virt, started the
three ways it starts an application, and U-Boot's EFI in SVC and in HYP.
Each run boots the test kernel, which checks what the EFI stub handed over
(uefi.CHECKS); the tests look at the stub's console lines, the registers
and tree the kernel got, and the runtime virtual map."""

import re

import pytest

import uefi

MODE_SVC, MODE_HYP = 0x13, 0x1A

ANNOUNCE = ["Booting Vexal Kernel...", "Entering in SVC mode with MMU enabled",
            "Using DTB from configuration table", "Exiting boot services..."]


@pytest.fixture(scope="module")
def image(image_paths):
    return image_paths[0]


def assert_kernel_content(run, mode="svc"):
    """The kernel ran to its end, every check of the hand-over was made and held."""
    r = run.report
    assert not run.timed_out and r.returncode == 0 and r.finished, str(run)
    assert r.all("vexal-test-kernel")[-1] == "end status=0", str(run)
    checks = uefi.check_results(r)
    wanted = uefi.CHECKS[mode]
    assert {c: checks.get(c) for c in wanted} == dict.fromkeys(wanted, "ok"), str(run)
    assert r["image"] == "intact", str(run)
    assert (r.num("r0"), r.num("r1")) == (0, 0xFFFFFFFF), str(run)
    # r2 is the tree the kernel reported on, in the loader data the stub allocated.
    assert r["dtb"].startswith("yes "), str(run)
    tree = r.num("r2")
    assert any(d["type"] == 2 and d["phys"] <= tree < d["phys"] + d["pages"] * 4096
               for d in uefi.memory_map(r)), str(run)


def announced(run):
    """The stub's lines, the debug line's values cut off."""
    return [ln.split(" ==")[0] if ln.startswith("DEBUG: image addr") else ln
            for ln in run.stub_lines()]


def bootargs(report):
    values = [v[len("bootargs="):] for v in report.all("chosen") if v.startswith("bootargs=")]
    assert len(values) <= 1
    return values[0] if values else None


def assert_virtual_map(report, novamap=False):
    regions = uefi.runtime_regions(report)
    assert regions, "the firmware has runtime regions"
    virtual = [v for _, _, v in regions]
    assert 0xFFFFFFFFFFFFFFFF not in virtual, "SetVirtualAddressMap was refused"
    if novamap:
        assert virtual == [p for p, _, _ in regions]
    else:
        assert virtual == uefi.packed_virtual_addresses(regions)


# (id, -append or None, options' effect on the console, bootargs expected)
KERNEL_STARTS = [
    ("no options", None, ANNOUNCE, None),
    ("empty line", "", ANNOUNCE, None),
    ("command line", "console=ttyAMA0 vx.word=\"a b\"", ANNOUNCE,
     "console=ttyAMA0 vx.word=\"a b\""),
    ("quiet", "quiet", [], "quiet"),
    ("debug", "efi=debug", ANNOUNCE[:1] + ["DEBUG: image addr"] + ANNOUNCE[1:], "efi=debug"),
]


@pytest.mark.parametrize("cmdline,console,args", [c[1:] for c in KERNEL_STARTS],
                         ids=[c[0] for c in KERNEL_STARTS])
def test_edk2_starts_the_image_through_kernel(image, tmp_path, cmdline, console, args):
    run = uefi.edk2_kernel(image, str(tmp_path), cmdline=cmdline, timeout=60)
    assert_kernel_content(run)
    r = run.report
    lines = announced(run)
    assert uefi.in_order(lines, console) and (console or not lines), run.console
    assert bootargs(r) == args
    assert r.num("cpsr") & 0x1F == MODE_SVC
    assert_virtual_map(r)


def test_debug_shows_the_kernel_window(image, tmp_path):
    run = uefi.edk2_kernel(image, str(tmp_path), cmdline="efi=debug", timeout=60)
    assert_kernel_content(run)
    m = re.search(r"EFI stub: DEBUG: image addr == (0x[0-9a-f]+), reserve_addr == (0x[0-9a-f]+)",
                  run.console)
    assert m, run.console
    image_addr, reserve_addr = int(m.group(1), 16), int(m.group(2), 16)
    assert image_addr == run.report.num("run_address")
    assert reserve_addr == image_addr - 0x8000 + 0x3000


def test_edk2_starts_the_image_from_the_removable_media_path(image, tmp_path):
    # EFI/BOOT/BOOTARM.EFI: the firmware gives no load options.
    run = uefi.edk2_disk(image, str(tmp_path), timeout=60)
    assert_kernel_content(run)
    assert uefi.in_order(run.stub_lines(), ANNOUNCE), run.console
    assert bootargs(run.report) is None
    assert_virtual_map(run.report)


SHELL_STARTS = [
    ("plain", "vx.shell=1 vx.second", ANNOUNCE),
    ("quiet", "quiet", []),
    ("debug", "efi=debug", ANNOUNCE[:1] + ["DEBUG: image addr"] + ANNOUNCE[1:]),
]


@pytest.mark.parametrize("args,console", [c[1:] for c in SHELL_STARTS],
                         ids=[c[0] for c in SHELL_STARTS])
def test_edk2_shell_passes_the_whole_line(image, tmp_path, args, console):
    line = f"{uefi.IMAGE_NAME} {args}"
    run = uefi.edk2_shell(image, str(tmp_path), [line], timeout=90)
    assert_kernel_content(run)
    lines = announced(run)
    assert uefi.in_order(lines, console) and (console or not lines), run.console
    # The shell hands over the line as typed, the program's name first.
    assert bootargs(run.report) == line


@pytest.mark.parametrize("novamap", [False, True], ids=["virtual map", "novamap"])
def test_edk2_runtime_virtual_map(image, tmp_path, novamap):
    run = uefi.edk2_kernel(image, str(tmp_path), cmdline="efi=novamap" if novamap else "x",
                           timeout=60)
    assert_kernel_content(run)
    assert_virtual_map(run.report, novamap)
    if novamap:
        # No SetVirtualAddressMap: the firmware's own pointers stay physical.
        assert fields_of(run.report, "uefi_config_tables")["at"] == \
            fields_of(run.report, "uefi_config_tables")["physical"]


def fields_of(report, key):
    return uefi.fields(report[key])


PCI = ["-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=0x2",
       "-device", "virtio-rng-pci,bus=rp1"]


PCI_OPTIONS = [
    ("firmware's setting", "", "on"),
    ("disabled", "efi=disable_early_pci_dma", "off"),
    ("disabled then re-enabled", "efi=disable_early_pci_dma,no_disable_early_pci_dma", "on"),
]


@pytest.mark.parametrize("option,bus_master", [c[1:] for c in PCI_OPTIONS],
                         ids=[c[0] for c in PCI_OPTIONS])
def test_edk2_pci_bus_mastering(image, tmp_path, option, bus_master):
    run = uefi.edk2_kernel(image, str(tmp_path), cmdline=f"{option} vxtk.pci=1".strip(),
                           extra=PCI, timeout=60)
    assert_kernel_content(run)
    command = int(run.report["pci_command"].split()[0], 16)
    assert run.report["pci_command"].split()[1] == f"bus_master={bus_master}"
    # Only Bus Master Enable changes: memory and I/O decoding stay on.
    assert command & ~0x4 == 0x3, run.report["pci_command"]


@pytest.mark.parametrize("hyp", [False, True], ids=["svc", "hyp"])
def test_uboot_starts_the_image(image, tmp_path, hyp):
    run = uefi.uboot(image, str(tmp_path), cmdline="vx.uboot=1 efi=debug", hyp=hyp, timeout=60)
    mode = "hyp" if hyp else "svc"
    assert_kernel_content(run, mode)
    r = run.report
    announce = list(ANNOUNCE)
    announce[1] = f"Entering in {mode.upper()} mode with MMU enabled"
    assert uefi.in_order(run.stub_lines(), announce), run.console
    assert bootargs(r) == "vx.uboot=1 efi=debug"
    if hyp:
        # Entered in HYP with the HYP MMU and data cache off.
        assert r.num("cpsr") & 0x1F == MODE_HYP
        assert r.num("hsctlr") & 0x5 == 0
    else:
        assert r.num("cpsr") & 0x1F == MODE_SVC
    # U-Boot's runtime-properties table offers SetVirtualAddressMap.
    assert_virtual_map(r)


# The firmware's tree with a "bootargs" of its own: an empty command line
# leaves it, a command line replaces it.
@pytest.mark.parametrize("cmdline,args", [(None, "from-tree"), ("vx.line=1", "vx.line=1")],
                         ids=["empty line", "command line"])
def test_uboot_source_tree_bootargs(image, tmp_path, cmdline, args):
    edit = ["fdt addr ${fdtcontroladdr}", "fdt resize", "fdt set /chosen bootargs from-tree"]
    run = uefi.uboot(image, str(tmp_path), cmdline=cmdline, prepare=edit, timeout=60)
    assert_kernel_content(run)
    assert bootargs(run.report) == args
