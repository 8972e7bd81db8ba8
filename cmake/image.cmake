# The boot image: cross-compiled, linked at 0 by boot/image.ld, checked.
set(VX_DEPS_DIR "${CMAKE_SOURCE_DIR}/build/deps" CACHE PATH "unpacked dependencies")
set(VX_LIBFDT_DIR "${VX_DEPS_DIR}/libfdt-armel/usr")
set(VX_LIBFDT_A "${VX_LIBFDT_DIR}/lib/arm-linux-gnueabi/libfdt.a")
if(NOT EXISTS "${VX_LIBFDT_A}")
  message(FATAL_ERROR "libfdt for ARM not found at ${VX_LIBFDT_A}: run scripts/install-deps")
endif()
if(NOT EXISTS /usr/include/lzma/LzmaDec.c)
  message(FATAL_ERROR "LZMA SDK decoder not found: run scripts/install-deps (Debian package lzma-dev)")
endif()
find_program(VX_XZ xz)
if(NOT VX_XZ)
  message(FATAL_ERROR "xz not found: run scripts/install-deps (Debian package xz-utils)")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(VX_ARCH_FLAGS -marm -march=armv5te -mfloat-abi=soft -fno-short-enums)
set(VX_CODE_FLAGS
  ${VX_ARCH_FLAGS}
  -ffreestanding -fno-builtin -nostdlib -fPIC -fno-stack-protector -fno-common
  -fno-tree-loop-distribute-patterns -O2 -g -Wall -Wextra)
set(VX_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
# LzmaDec's own flags, on top of the others: the decoder's bit loop is most
# of a boot.
set(VX_LZMADEC_FLAGS -fno-schedule-insns -mtune=cortex-a15)
set_source_files_properties(/usr/include/lzma/LzmaDec.c PROPERTIES COMPILE_OPTIONS "${VX_LZMADEC_FLAGS}")

execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} ${VX_ARCH_FLAGS} -print-libgcc-file-name
  OUTPUT_VARIABLE VX_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)

# The kernel to carry: the demo kernel unless one is named. The cache keeps
# the last one named, so a later build without KERNEL keeps it; a refused
# kernel or size must not become that one, so a refusal puts the accepted
# values back before it stops.
set(VX_KERNEL "" CACHE FILEPATH "kernel image to put in the payload (empty: the demo kernel)")
set(VX_KERNEL_BSS "0" CACHE STRING "the kernel's zero-initialised size beyond its image")
if(NOT DEFINED CACHE{VX_KERNEL_ACCEPTED})
  set(VX_KERNEL_ACCEPTED "" CACHE INTERNAL "")
  set(VX_KERNEL_BSS_ACCEPTED "0" CACHE INTERNAL "")
endif()
macro(vx_refuse_kernel text)
  set(VX_KERNEL "${VX_KERNEL_ACCEPTED}" CACHE FILEPATH "kernel image to put in the payload (empty: the demo kernel)" FORCE)
  set(VX_KERNEL_BSS "${VX_KERNEL_BSS_ACCEPTED}" CACHE STRING "the kernel's zero-initialised size beyond its image" FORCE)
  message(FATAL_ERROR "${text}")
endmacro()

# A 32-bit size, decimal or 0x hex; leading zeros do not make it octal.
# The digit count bounds the value before math, whose integers are 64-bit.
unset(bss_digits)
unset(VX_KERNEL_BSS_VALUE)
if(VX_KERNEL_BSS MATCHES "^0[xX]0*([0-9a-fA-F]+)$")
  set(bss_number "0x${CMAKE_MATCH_1}")
  string(LENGTH "${CMAKE_MATCH_1}" bss_digits)
  set(bss_max_digits 8)
elseif(VX_KERNEL_BSS MATCHES "^0*([0-9]+)$")
  set(bss_number "${CMAKE_MATCH_1}")
  string(LENGTH "${CMAKE_MATCH_1}" bss_digits)
  set(bss_max_digits 10)
endif()
if(DEFINED bss_digits AND bss_digits LESS_EQUAL bss_max_digits)
  math(EXPR VX_KERNEL_BSS_VALUE "${bss_number}")
endif()
if(NOT DEFINED VX_KERNEL_BSS_VALUE OR VX_KERNEL_BSS_VALUE GREATER 4294967295)
  vx_refuse_kernel("KERNEL_BSS must be a number of bytes from 0 to 0xFFFFFFFF (decimal, or hex after 0x), not '${VX_KERNEL_BSS}'")
endif()

include(${CMAKE_SOURCE_DIR}/tests/kernel/kernel.cmake)

if(VX_KERNEL STREQUAL "")
  set(VX_KERNEL_FILE "${CMAKE_BINARY_DIR}/demo-kernel.bin")
  set(VX_KERNEL_DEPENDS demo-kernel.elf)
  set(VX_KERNEL_NAME "the demo kernel")
else()
  get_filename_component(VX_KERNEL_FILE "${VX_KERNEL}" ABSOLUTE)
  if(IS_DIRECTORY "${VX_KERNEL_FILE}")
    vx_refuse_kernel("kernel image '${VX_KERNEL}' is a directory")
  elseif(NOT EXISTS "${VX_KERNEL_FILE}")
    vx_refuse_kernel("kernel image '${VX_KERNEL}' does not exist")
  endif()
  file(SIZE "${VX_KERNEL_FILE}" VX_KERNEL_SIZE)
  if(VX_KERNEL_SIZE EQUAL 0)
    vx_refuse_kernel("kernel image '${VX_KERNEL}' is empty")
  endif()
  set(VX_KERNEL_DEPENDS "${VX_KERNEL_FILE}")
  set(VX_KERNEL_NAME "${VX_KERNEL_FILE}")
endif()
set(VX_KERNEL_ACCEPTED "${VX_KERNEL}" CACHE INTERNAL "")
set(VX_KERNEL_BSS_ACCEPTED "${VX_KERNEL_BSS}" CACHE INTERNAL "")

set(VX_PAYLOAD "${CMAKE_BINARY_DIR}/payload.bin")
add_custom_command(OUTPUT ${VX_PAYLOAD}
  COMMAND ${CMAKE_SOURCE_DIR}/tools/make-payload ${VX_KERNEL_FILE} ${VX_PAYLOAD}
  DEPENDS ${VX_KERNEL_DEPENDS} ${CMAKE_SOURCE_DIR}/tools/make-payload
  COMMENT "Compressing the kernel"
  VERBATIM)
add_custom_target(payload DEPENDS ${VX_PAYLOAD})
# Every build says which kernel the image holds (it may be one named builds ago).
add_custom_target(kernel_report ALL
  COMMAND ${CMAKE_SOURCE_DIR}/tools/make-payload --describe "${VX_KERNEL_NAME}" ${VX_PAYLOAD} ${VX_KERNEL_BSS_VALUE}
  VERBATIM)

# Test-only seams: extra sources linked into the image, so that the tests can
# show that the build guard rejects what it must.
set(VX_TEST_EXTRA_PRE_FIXUP "" CACHE STRING "test only: sources added to the pre-fix-up code")
set(VX_TEST_EXTRA_POST_FIXUP "" CACHE STRING "test only: sources added to the post-fix-up code")
set(VX_TEST_EXTRA_EFI "" CACHE STRING "test only: sources added to the EFI stub")

# One object library per kind of code, so the guard knows which objects are which.
add_library(vx_pre_fixup OBJECT ${VX_BOOT_PRE_FIXUP_SOURCES} ${VX_BOOT_IMAGE_PRE_FIXUP_SOURCES}
            ${VX_TEST_EXTRA_PRE_FIXUP})
add_library(vx_post_fixup OBJECT ${VX_BOOT_POST_FIXUP_SOURCES} ${VX_TEST_EXTRA_POST_FIXUP})
add_library(vx_efi OBJECT ${VX_EFI_SOURCES} ${VX_TEST_EXTRA_EFI})
add_library(vx_data OBJECT ${VX_BOOT_IMAGE_DATA_SOURCES})
set(VX_CODE_LIBS vx_pre_fixup vx_post_fixup vx_efi vx_data)
foreach(lib ${VX_CODE_LIBS})
  target_include_directories(${lib} PRIVATE
    ${CMAKE_SOURCE_DIR}/boot/include-shim ${CMAKE_SOURCE_DIR} ${VX_LIBFDT_DIR}/include /usr/include/lzma)
  target_compile_options(${lib} PRIVATE
    $<$<COMPILE_LANGUAGE:C,CXX>:${VX_CODE_FLAGS}>
    $<$<COMPILE_LANGUAGE:CXX>:${VX_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:${VX_ARCH_FLAGS} -Wa,-I,${CMAKE_BINARY_DIR}>)
endforeach()
# The stub's globals all live in initialised data: it uses no BSS.
target_compile_options(vx_efi PRIVATE -fno-zero-initialized-in-bss)
add_dependencies(vx_data payload)
set_source_files_properties(boot/payload.S PROPERTIES OBJECT_DEPENDS ${VX_PAYLOAD})

add_executable(vexal.elf
  $<TARGET_OBJECTS:vx_data> $<TARGET_OBJECTS:vx_pre_fixup> $<TARGET_OBJECTS:vx_post_fixup>
  $<TARGET_OBJECTS:vx_efi>)
set_target_properties(vexal.elf PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS ${CMAKE_SOURCE_DIR}/boot/image.ld)
target_link_options(vexal.elf PRIVATE
  ${VX_ARCH_FLAGS} -nostdlib -static -T ${CMAKE_SOURCE_DIR}/boot/image.ld
  -Wl,--emit-relocs -Wl,--build-id=none -Wl,--no-warn-rwx-segments -Wl,-z,noexecstack
  -Wl,-Map=${CMAKE_BINARY_DIR}/vexal.map
  -Wl,--defsym=kernel_bss_size=${VX_KERNEL_BSS_VALUE})
target_link_libraries(vexal.elf PRIVATE ${VX_LIBFDT_A} ${VX_LIBGCC})

set(VX_IMAGE "${CMAKE_BINARY_DIR}/vexal.img")
add_custom_command(TARGET vexal.elf POST_BUILD
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check-image-elf
          --elf $<TARGET_FILE:vexal.elf> --libfdt ${VX_LIBFDT_A}
          --pre-fixup $<TARGET_OBJECTS:vx_pre_fixup> $<TARGET_OBJECTS:vx_efi>
          --efi-objects $<TARGET_OBJECTS:vx_efi>
          --report ${CMAKE_BINARY_DIR}/got-report.txt
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:vexal.elf> ${VX_IMAGE}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/vximg check ${VX_IMAGE} --elf $<TARGET_FILE:vexal.elf>
  BYPRODUCTS ${VX_IMAGE}
  COMMAND_EXPAND_LISTS
  COMMENT "Checking and writing vexal.img")
add_dependencies(kernel_report vexal.elf)
