# Sources of the EFI stub, relative to the top of the tree. All of it runs
# before the GOT fix-up, under the firmware.
set(VX_EFI_SOURCES
  efi_stub/uefi_entry.cpp
  efi_stub/guids.cpp
  efi_stub/globals.cpp
  efi_stub/format.cpp
  efi_stub/console.cpp
  efi_stub/strings.cpp
  efi_stub/options.cpp
  efi_stub/video_option.cpp
  efi_stub/load_options.cpp
  efi_stub/tpm_measure.cpp
  efi_stub/memory.cpp
  efi_stub/kernel_window.cpp
  efi_stub/secure_boot.cpp
  efi_stub/cpu_state.cpp
  efi_stub/pci.cpp
  efi_stub/file_loader.cpp
  efi_stub/exit_boot.cpp
  efi_stub/device_tree.cpp
  efi_stub/graphics.cpp
  efi_stub/tpm_log.cpp
  efi_stub/initrd.cpp
  efi_stub/random_seed.cpp
  efi_stub/memory_protect.cpp
)
