"""What the UEFI road refuses, on real firmware, and what it leaves behind:
a directory named by "dtb=" or "initrd=" (edk2 gives a directory a size,
and its Read hands out directory records, not bytes), and a kernel too
large for the window the stub reserves, which the boot-loader road still
boots."""

import os
import re

import pytest

import qemu
import uefi
from conftest import BUILD, build_lock, carried_kernel, configure_image

DIRECTORY = {"sub/one.bin": b"\x11" * 300, "sub/two.bin": b"\x22" * 700}
DIRECTORY_LINE = "ERROR: Failed to open file: sub is a directory"
EXCEPTION = re.compile(r"Exception|Data Abort|Undefined", re.I)
WINDOW = 0x1FFB000   # bytes of the kernel window from the run address on


@pytest.fixture(scope="module")
def image(image_paths):
    return image_paths[0]


def lasterrors(console):
    return re.findall(r"echo %lasterror%\s+(0x[0-9A-Fa-f]+)", console)


def booted(run):
    r = run.report
    return r.finished and r.all("vexal-test-kernel")[-1] == "end status=0"


def test_edk2_shell_refuses_a_directory_for_dtb_and_initrd(image, tmp_path):
    """dtb=sub fails the start with EFI_LOAD_ERROR and the shell goes on;
    initrd=sub only loses the initial RAM disk: the kernel boots."""
    script = [f"{uefi.IMAGE_NAME} dtb=sub", "echo %lasterror%", f"{uefi.IMAGE_NAME} initrd=sub"]
    run = uefi.edk2_shell(image, str(tmp_path), script, files=DIRECTORY)
    assert not EXCEPTION.search(run.console), run.console
    assert lasterrors(run.console) == ["0x80000001"], run.console
    first, _, second = run.console.partition("echo %lasterror%")
    assert uefi.in_order(uefi.Run(run.report, first, False).stub_lines(),
                         [DIRECTORY_LINE, "ERROR: Failed to load device tree!",
                          "ERROR: Failed to update FDT and exit boot services"]), run.console
    assert uefi.in_order(uefi.Run(run.report, second, False).stub_lines(),
                         [DIRECTORY_LINE, "ERROR: Failed to load initrd: 0x80000001",
                          "Exiting boot services..."]), run.console
    assert booted(run), str(run)
    assert run.report["initrd"] == "none", str(run)


def test_uboot_refuses_a_directory_for_dtb(image, tmp_path):
    """U-Boot gives a directory no size, so nothing would be read; it is
    refused all the same, as on edk2."""
    run = uefi.uboot(image, str(tmp_path), cmdline="dtb=sub", files=DIRECTORY, timeout=60)
    assert uefi.in_order(run.stub_lines(), [DIRECTORY_LINE, "ERROR: Failed to load device tree!"]), str(run)
    assert not run.report.finished, str(run)


# ---- a kernel too large for the window ------------------------------------------

@pytest.fixture(scope="module")
def big_image(image_paths):
    """An image around a 40 MiB kernel: the test kernel, then zeros (which
    the kernel does not check and which compress to little)."""
    kernel = carried_kernel(image_paths[0])
    d = os.path.join(BUILD, "arm-40mib-kernel")
    os.makedirs(d, exist_ok=True)
    path = os.path.join(d, "kernel-40mib.bin")
    size = 40 << 20
    with build_lock(d):
        if not os.path.exists(path) or os.path.getsize(path) != size:
            with open(path + ".tmp", "wb") as f:
                f.write(kernel + bytes(size - len(kernel)))
            os.replace(path + ".tmp", path)
    r = configure_image(os.path.join(d, "arm"), f"-DVX_KERNEL={path}")
    assert r.returncode == 0, r.stdout + r.stderr
    return os.path.join(d, "arm", "vexal.img")


# The two share one worker, so that the image is built once.
big_kernel = pytest.mark.xdist_group("uefi-40mib-kernel")


def loader_data_pages(memmap):
    m = re.search(r"LoaderData:\s+([\d,]+) Pages", memmap)
    return int(m.group(1).replace(",", ""))


@big_kernel
def test_edk2_refuses_a_kernel_too_large_for_the_window(big_image, tmp_path):
    """Refused before anything is held: the firmware's memory map shows the
    same LoaderData before and after the failed start, and the kernel is
    never entered."""
    script = ["memmap", f"{uefi.IMAGE_NAME} efi=debug", "echo %lasterror%", "memmap"]
    run = uefi.edk2_shell(big_image, str(tmp_path), script)
    assert f"ERROR: Kernel too large for its window: 0x{40 << 20:x} bytes and 0x0 of BSS, room for " \
           f"0x{WINDOW:x}" in run.stub_lines(), run.console
    assert lasterrors(run.console) == ["0x80000001"], run.console
    assert "Exiting boot services..." not in run.stub_lines(), run.console
    assert not run.report.all("vexal-test-kernel"), str(run)
    before, _, after = run.console.partition(f"{uefi.IMAGE_NAME} efi=debug")
    assert loader_data_pages(before) == loader_data_pages(after), run.console


@big_kernel
def test_qemu_loader_boots_the_same_image_on_virt(big_image, tmp_path):
    r = qemu.boot("virt", cpu="cortex-a15", image=big_image, memory=256, workdir=str(tmp_path), timeout=60)
    assert r.finished and r.all("vexal-test-kernel")[-1] == "end status=0", str(r)
    assert r["image"] == "intact", str(r)
