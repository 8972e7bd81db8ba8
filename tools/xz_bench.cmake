# The XZ layer's benchmark (a host program, not a test): our decoder against
# liblzma on a kernel-sized ARM payload. It links its own build of the
# image's sources, optimised and without the sanitizers that the host build
# puts on everything else (vx_image_host), so that its figures measure the
# decoder and not the instrumentation.
add_library(xz_bench_image STATIC ${VX_BOOT_PRE_FIXUP_SOURCES} ${VX_BOOT_POST_FIXUP_SOURCES})
set_property(TARGET xz_bench_image PROPERTY COMPILE_OPTIONS
             -m32 -O2 -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns
             $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
target_compile_definitions(xz_bench_image PUBLIC VX_HOST_TEST)
target_include_directories(xz_bench_image PRIVATE ${CMAKE_SOURCE_DIR}/boot/include-shim /usr/include/lzma)
target_include_directories(xz_bench_image PUBLIC ${CMAKE_SOURCE_DIR})

add_executable(xz_bench tools/xz_bench.cpp)
set_property(TARGET xz_bench PROPERTY COMPILE_OPTIONS -m32 -O2 -Wall -Wextra)
set_property(TARGET xz_bench PROPERTY LINK_OPTIONS -m32)
target_link_libraries(xz_bench PRIVATE xz_bench_image ${VX_LIB_lzma})
