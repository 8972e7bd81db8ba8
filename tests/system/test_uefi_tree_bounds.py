"""A "dtb=" file that libfdt could not walk or copy safely, started from
edk2's shell: the stub refuses it with the header message and the construct
error, returns EFI_LOAD_ERROR instead of hanging or copying a negative
length, and a second start from the same shell boots."""

import struct

import pytest

import qemu
import uefi

FILE_DTS = """/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>;
    memory@40000000 { device_type = "memory"; reg = <0x0 0x40000000 0x0 0x40000000>; };
    vexal-file-only { label = "damage-me"; };
    chosen { }; };
"""

REFUSED = ["Using DTB from command line", "Exiting boot services...",
           "ERROR: Device Tree header not valid!", "ERROR: Unable to construct new device tree.",
           "ERROR: Failed to update FDT and exit boot services"]


def length_near_4gib(blob):
    # libfdt's tag walk never leaves a property of this length.
    struct.pack_into(">I", blob, blob.index(b"damage-me\0") - 8, 0xFFFFFFF4)


def reservation_map_unended(blob):
    # No whole reservation entry fits: libfdt's count of the map is an
    # error code, which fdt_open_into would take as a length.
    struct.pack_into(">I", blob, 16, len(blob) - 8)


@pytest.fixture(scope="module")
def image(image_paths):
    return image_paths[0]


@pytest.mark.parametrize("damage", [length_near_4gib, reservation_map_unended], ids=lambda d: d.__name__)
def test_edk2_refuses_the_file_and_boots_again(image, tmp_path, damage):
    blob = bytearray(open(qemu.compile_dts(FILE_DTS, str(tmp_path), "file"), "rb").read())
    damage(blob)
    script = [f"{uefi.IMAGE_NAME} dtb=bad.dtb", "echo %lasterror%", uefi.IMAGE_NAME]
    run = uefi.edk2_shell(image, str(tmp_path), script, files={"bad.dtb": bytes(blob)}, timeout=90)
    first, _, second = run.console.partition("echo %lasterror%")
    assert uefi.Run(run.report, first, False).stub_lines()[-len(REFUSED):] == REFUSED, run.console
    assert second.split()[0] == "0x80000001", run.console  # EFI_LOAD_ERROR
    r = run.report
    assert r.finished and r.all("vexal-test-kernel")[-1] == "end status=0", str(run)
    assert "vexal-file-only" not in r.all("node"), str(run)
