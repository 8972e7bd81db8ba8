# Sources of the boot entry and decompressor, relative to the top of the tree,
# by when they run: the build guard holds code that runs before the GOT fix-up
# to PC-relative addressing.

# Runs before the fix-up (or at any time): reaches no global through the GOT.
set(VX_BOOT_PRE_FIXUP_SOURCES
  boot/string.cpp
  boot/halt.cpp
  boot/mem_start.cpp
  boot/fdt_bounds.cpp
)
# Runs after the fix-up: reaches its globals through the GOT.
set(VX_BOOT_POST_FIXUP_SOURCES
  boot/decompress.cpp
  boot/xz/xz_dec.cpp
  /usr/include/lzma/LzmaDec.c
)
# Image only: the header page, the run-time hooks, the payload.
set(VX_BOOT_IMAGE_PRE_FIXUP_SOURCES
  boot/entry.S
  boot/cache.S
  boot/hyp_stub.S
  boot/uefi_reentry.S
  boot/runtime.cpp
  boot/stack_guard.cpp
)
set(VX_BOOT_IMAGE_DATA_SOURCES
  boot/header.S
  boot/payload.S
)
