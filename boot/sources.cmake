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
  boot/xz/crc32.cpp
  /usr/include/lzma/LzmaDec.c
)
# The fused converter-and-check pass: assembler in the image, C on the host
# (where the unit tests exercise its logic; a system test holds the assembler
# to the C on the target).
if(VX_TARGET STREQUAL "arm")
  list(APPEND VX_BOOT_POST_FIXUP_SOURCES boot/xz/arm_crc32_pass.S)
else()
  list(APPEND VX_BOOT_POST_FIXUP_SOURCES boot/xz/arm_crc32_pass.cpp)
endif()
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

# LzmaDec's configuration, seen alike by it and by the layer that shares its
# records (CLzmaDec, the probability table): 32-bit probabilities save the
# decoder a zero-extension per bit, at twice the table (56,736 bytes of the
# 64 KiB boot heap instead of 28,468).
set(VX_LZMA_DEFINITIONS _LZMA_PROB32)
set_source_files_properties(/usr/include/lzma/LzmaDec.c boot/xz/xz_dec.cpp
                            PROPERTIES COMPILE_DEFINITIONS "${VX_LZMA_DEFINITIONS}")
