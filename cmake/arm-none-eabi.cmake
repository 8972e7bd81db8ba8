# Cross toolchain for the boot image: bare-metal ARM, little-endian.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

find_program(VX_ARM_GXX arm-none-eabi-g++)
if(NOT VX_ARM_GXX)
  message(FATAL_ERROR "arm-none-eabi-g++ not found: run scripts/install-deps "
                      "(Debian package gcc-arm-none-eabi)")
endif()
get_filename_component(VX_ARM_BIN "${VX_ARM_GXX}" DIRECTORY)

set(CMAKE_C_COMPILER "${VX_ARM_BIN}/arm-none-eabi-gcc")
set(CMAKE_CXX_COMPILER "${VX_ARM_BIN}/arm-none-eabi-g++")
set(CMAKE_ASM_COMPILER "${VX_ARM_BIN}/arm-none-eabi-gcc")
set(CMAKE_OBJCOPY "${VX_ARM_BIN}/arm-none-eabi-objcopy" CACHE FILEPATH "")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
