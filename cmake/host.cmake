# Host build: unit tests (32-bit, sanitized) and host tools.
enable_testing()

set(VX_HOST_FLAGS -m32 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined
                  -fno-sanitize-recover=undefined)
add_compile_options(${VX_HOST_FLAGS} -Wall -Wextra)
add_link_options(-m32 -fsanitize=address,undefined)

foreach(lib fdt lzma)
  find_library(VX_LIB_${lib} NAMES ${lib} PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH)
  if(NOT VX_LIB_${lib})
    message(FATAL_ERROR "32-bit lib${lib} not found: run scripts/install-deps "
                        "(Debian package lib${lib}-dev:i386)")
  endif()
endforeach()
if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found: run scripts/install-deps (Debian package googletest)")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The image's own sources under test: renamed (vx_memcpy, vx_malloc, ...) so
# that they neither replace the host C library nor meet its interceptors.
add_library(vx_image_host STATIC ${VX_BOOT_PRE_FIXUP_SOURCES} ${VX_BOOT_POST_FIXUP_SOURCES})
target_compile_definitions(vx_image_host PUBLIC VX_HOST_TEST)
target_compile_options(vx_image_host PRIVATE -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns
                       $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
target_include_directories(vx_image_host PRIVATE ${CMAKE_SOURCE_DIR}/boot/include-shim /usr/include/lzma)
target_include_directories(vx_image_host PUBLIC ${CMAKE_SOURCE_DIR})

include(GoogleTest)
function(vx_add_gtest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE vx_image_host gmock gtest_main ${VX_LIB_lzma} ${VX_LIB_fdt})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/unit)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

add_subdirectory(tests/unit/boot)
foreach(dir xz efi)
  if(EXISTS ${CMAKE_SOURCE_DIR}/tests/unit/${dir}/CMakeLists.txt)
    add_subdirectory(tests/unit/${dir})
  endif()
endforeach()
if(EXISTS ${CMAKE_SOURCE_DIR}/tools/xz_bench.cmake)
  include(tools/xz_bench.cmake)
endif()
