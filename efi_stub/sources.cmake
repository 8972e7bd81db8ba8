# Sources of the EFI stub, relative to the top of the tree. All of it runs
# before the GOT fix-up, under the firmware.
set(VX_EFI_SOURCES
  efi_stub/uefi_entry.cpp
)
