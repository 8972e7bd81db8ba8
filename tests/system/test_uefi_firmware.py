"""The image on real UEFI firmware (edk2's 32-bit ARM build for virt): the
firmware must accept its PE/COFF headers, load it and call its entry."""

import qemu


def test_firmware_loads_the_image_and_calls_its_entry(image_paths, tmp_path):
    # A header the firmware refuses ends in "failed to load"; an image that
    # loads and whose entry returns an error ends in "failed to start" with
    # that status. Until the stub's boot sequence exists, the entry answers
    # EFI_UNSUPPORTED.
    match, console = qemu.uefi_boot_from_disk(
        image_paths[0], str(tmp_path),
        until=r'failed to (load|start) Boot\d+ "UEFI Misc Device"[^\n]*: ([^\r\n]*)')
    assert match, console
    assert (match.group(1), match.group(2)) == ("start", "Unsupported"), console
