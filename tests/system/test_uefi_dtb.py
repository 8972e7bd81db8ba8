"""A device tree named by "dtb=" on the command line, read from the FAT
drive the image was started from, on edk2 (Secure Boot off, setup mode)
and on U-Boot (which has no text-to-device-path protocol, so the file comes
from the stub's own volume)."""

import struct

import pytest

import qemu
import uefi

# A tree unlike the firmware's: a node of its own, and a reservation entry
# the kernel must not see.
FILE_DTS = """/dts-v1/;
/memreserve/ 0x48000000 0x100000;
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    memory@40000000 {
        device_type = "memory";
        reg = <0x0 0x40000000 0x0 0x40000000>;
    };
    vexal-file-only {
        compatible = "vexal,test";
    };
    chosen {
    };
};
"""

TRUNCATED = ["ERROR: Truncated device tree! foo!", "ERROR: Unable to construct new device tree.",
             "ERROR: Failed to update FDT and exit boot services"]


@pytest.fixture(scope="module")
def image(image_paths):
    return image_paths[0]


@pytest.fixture
def tree(tmp_path):
    path = qemu.compile_dts(FILE_DTS, str(tmp_path), "file")
    with open(path, "rb") as f:
        data = f.read()
    # The reservation entry is really in the file.
    rsv = struct.unpack_from(">I", data, 16)[0]
    assert struct.unpack_from(">QQ", data, rsv) == (0x48000000, 0x100000)
    return path, data


def assert_file_tree(run):
    r = run.report
    assert r.finished and r.all("vexal-test-kernel")[-1] == "end status=0", str(run)
    assert set(uefi.check_results(r).values()) == {"ok"}, str(run)
    assert "Using DTB from command line" in run.stub_lines(), run.console
    assert "vexal-file-only" in r.all("node"), str(run)
    assert r.all("memory") == ["memory@40000000 reg=<0x0 0x40000000 0x0 0x40000000>"]
    assert r["dtb_memreserve_count"] == "0", str(run)


def test_edk2_takes_the_tree_from_the_file(image, tmp_path, tree):
    run = uefi.edk2_shell(image, str(tmp_path), [f"{uefi.IMAGE_NAME} dtb=file.dtb"],
                          files={"file.dtb": tree[0]}, timeout=90)
    assert_file_tree(run)


def test_uboot_takes_the_tree_from_the_stubs_volume(image, tmp_path, tree):
    run = uefi.uboot(image, str(tmp_path), cmdline="dtb=file.dtb", files={"file.dtb": tree[0]},
                     timeout=60)
    assert_file_tree(run)


def test_edk2_firmware_tree_has_none_of_the_file(image, tmp_path):
    # The contrast for the two above: without "dtb=" the node is absent.
    run = uefi.edk2_kernel(image, str(tmp_path), cmdline="efi=debug", timeout=60)
    assert "Using DTB from configuration table" in run.stub_lines(), run.console
    assert "vexal-file-only" not in run.report.all("node") and run.report.all("node")


def test_edk2_truncated_file_fails_and_gives_the_window_back(image, tmp_path, tree):
    data = tree[1]
    totalsize = struct.unpack_from(">I", data, 4)[0]
    cut = data[:max(40, totalsize // 2)]
    assert 40 <= len(cut) < totalsize
    script = [f"{uefi.IMAGE_NAME} dtb=cut.dtb efi=debug", "echo %lasterror%",
              f"{uefi.IMAGE_NAME} efi=debug"]
    run = uefi.edk2_shell(image, str(tmp_path), script, files={"cut.dtb": cut}, timeout=90)
    lines = run.stub_lines()
    assert uefi.in_order(lines, TRUNCATED), run.console
    # The status the shell saw: EFI_LOAD_ERROR.
    first, _, second = run.console.partition("echo %lasterror%")
    assert second.split()[0] == "0x80000001", run.console
    # The second start boots, in the window the first one gave back.
    debug = [ln for ln in lines if ln.startswith("DEBUG: image addr")]
    assert len(debug) == 2 and debug[0] == debug[1], run.console
    assert "Exiting boot services..." in uefi.Run(run.report, second, False).stub_lines()
    r = run.report
    assert r.finished and r.all("vexal-test-kernel")[-1] == "end status=0", str(run)
    assert "vexal-file-only" not in r.all("node")
