# The test kernel, built as the demo kernel: demo-kernel.elf, and from it
# ${CMAKE_BINARY_DIR}/demo-kernel.bin, the raw image the payload carries.
# Included by the image build (after the cross toolchain is set up) and by
# tests/kernel/CMakeLists.txt for a kernel on its own.
set(VX_TEST_KERNEL_FILLER 4096 CACHE STRING
    "bytes of pseudo-random filler in the test kernel (e.g. 12582912 to force the image to relocate)")
if(NOT VX_TEST_KERNEL_FILLER MATCHES "^[0-9]+$")
  message(FATAL_ERROR "VX_TEST_KERNEL_FILLER must be a number of bytes, not '${VX_TEST_KERNEL_FILLER}'")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(VX_TK_DIR "${CMAKE_CURRENT_LIST_DIR}")
get_filename_component(VX_TK_ROOT "${VX_TK_DIR}/../.." ABSOLUTE)
set(VX_TK_ARCH_FLAGS -marm -march=armv5te -mfloat-abi=soft -fno-short-enums)

add_executable(demo-kernel.elf ${VX_TK_DIR}/start.S ${VX_TK_DIR}/kernel.cpp)
# The filler size goes into the header at assembly time, so that changing it
# relinks the kernel and reruns the step below.
# The CP15 names and accessor macros are the boot code's own (boot/asm.h).
target_include_directories(demo-kernel.elf PRIVATE ${VX_TK_ROOT})
target_compile_definitions(demo-kernel.elf PRIVATE
  VX_FILLER_SIZE=${VX_TEST_KERNEL_FILLER} VX_BLOCK_SIZE=4096)
target_compile_options(demo-kernel.elf PRIVATE
  ${VX_TK_ARCH_FLAGS}
  $<$<COMPILE_LANGUAGE:CXX>:-std=c++20 -ffreestanding -fno-builtin -nostdlib -fPIC
    -fvisibility=hidden -fno-stack-protector -fno-common -fno-tree-loop-distribute-patterns
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
    -fno-asynchronous-unwind-tables -fno-unwind-tables -Os -g -Wall -Wextra>)
set_target_properties(demo-kernel.elf PROPERTIES
  LINKER_LANGUAGE CXX
  LINK_DEPENDS "${VX_TK_DIR}/kernel.ld;${VX_TK_DIR}/mkkernel.py")
target_link_options(demo-kernel.elf PRIVATE
  ${VX_TK_ARCH_FLAGS} -nostdlib -static -T ${VX_TK_DIR}/kernel.ld -Wl,--build-id=none)
target_link_libraries(demo-kernel.elf PRIVATE gcc)
add_custom_command(TARGET demo-kernel.elf POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:demo-kernel.elf> ${CMAKE_BINARY_DIR}/demo-kernel.code
  COMMAND ${Python3_EXECUTABLE} ${VX_TK_DIR}/mkkernel.py
          ${CMAKE_BINARY_DIR}/demo-kernel.code ${CMAKE_BINARY_DIR}/demo-kernel.bin
  BYPRODUCTS ${CMAKE_BINARY_DIR}/demo-kernel.code ${CMAKE_BINARY_DIR}/demo-kernel.bin
  COMMENT "Finishing the test kernel (${VX_TEST_KERNEL_FILLER} bytes of filler)")
