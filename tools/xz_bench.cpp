// Decoding speed of the image's XZ layer (LzmaDec behind our container,
// LZMA2 and ARM converter code) against liblzma, on a kernel-sized synthetic
// ARM payload compressed with the payload's filter chain. A host program,
// not a test: it prints throughputs and fails only if the outputs differ.
//
//   xz_bench [size in MiB, default 25] [runs, default 3]
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "boot/decompress.h"
#include "boot/xz/xz.h"
#include "tests/unit/xz/arm_code.h"

// The driver's object file (which holds the boot heap) refers to these; the
// benchmark never runs the driver.
extern "C" {
uint8_t payload_start[1];
uint8_t payload_end[1];
void vx_host_putc(char) {}
void vx_host_halted(void)
{
    std::abort();
}
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<uint8_t> compress(const std::vector<uint8_t> &data)
{
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 9 | LZMA_PRESET_EXTREME))
        std::abort();
    opt.dict_size = 32u << 20;
    lzma_filter filters[] = {{LZMA_FILTER_ARM, nullptr},
                             {LZMA_FILTER_LZMA2, &opt},
                             {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<uint8_t> out(lzma_stream_buffer_bound(data.size()));
    size_t pos = 0;
    if (lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, data.data(), data.size(),
                                  out.data(), &pos, out.size()) != LZMA_OK) {
        std::fprintf(stderr, "liblzma could not compress the payload\n");
        std::exit(1);
    }
    out.resize(pos);
    return out;
}

// Best of `runs` decodes with our layer over a 64 KiB boot heap.
double time_ours(const std::vector<uint8_t> &stream, std::vector<uint8_t> &out, int runs)
{
    std::unique_ptr<uint8_t[]> heap(new uint8_t[0x10000]);
    heap_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap.get()));
    heap_end = heap_start + 0x10000;
    heap_alloc_ptr = 0;
    heap_alloc_count = 0;
    double best = 1e30;
    for (int i = 0; i < runs; i++) {
        auto t0 = std::chrono::steady_clock::now();
        xz_crc32_init();
        xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
        if (s == nullptr) {
            std::fprintf(stderr, "xz_dec_init failed\n");
            std::exit(1);
        }
        xz_buf b{stream.data(), 0, stream.size(), out.data(), 0, out.size()};
        xz_ret r = xz_dec_run(s, &b);
        xz_dec_end(s);
        best = std::min(best, seconds_since(t0));
        if (r != XZ_STREAM_END || b.out_pos != out.size()) {
            std::fprintf(stderr, "our decoder: result %d, %zu bytes\n", int(r), size_t(b.out_pos));
            std::exit(1);
        }
    }
    return best;
}

double time_liblzma(const std::vector<uint8_t> &stream, std::vector<uint8_t> &out, int runs)
{
    double best = 1e30;
    for (int i = 0; i < runs; i++) {
        uint64_t memlimit = UINT64_MAX;
        size_t in_pos = 0, out_pos = 0;
        auto t0 = std::chrono::steady_clock::now();
        lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream.data(), &in_pos,
                                               stream.size(), out.data(), &out_pos, out.size());
        best = std::min(best, seconds_since(t0));
        if (r != LZMA_OK || out_pos != out.size()) {
            std::fprintf(stderr, "liblzma: result %d, %zu bytes\n", int(r), out_pos);
            std::exit(1);
        }
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    size_t size = (argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 25) << 20;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (size == 0 || runs < 1) {
        std::fprintf(stderr, "usage: xz_bench [MiB] [runs]\n");
        return 2;
    }

    const std::vector<uint8_t> data = arm_like_code(size, 1);
    auto t0 = std::chrono::steady_clock::now();
    const std::vector<uint8_t> stream = compress(data);
    std::printf("payload: %zu bytes, compressed (ARM + LZMA2 9e, 32 MiB dictionary, CRC32) to %zu "
                "bytes in %.1f s\n",
                data.size(), stream.size(), seconds_since(t0));

    std::vector<uint8_t> ours(data.size()), theirs(data.size());
    double t_ours = time_ours(stream, ours, runs);
    double t_lib = time_liblzma(stream, theirs, runs);
    if (ours != theirs || ours != data) {
        std::fprintf(stderr, "outputs differ\n");
        return 1;
    }

    double mb = double(data.size()) / 1e6;
    std::printf("ours:    %8.1f MB/s (%.3f s, best of %d)\n", mb / t_ours, t_ours, runs);
    std::printf("liblzma: %8.1f MB/s (%.3f s, best of %d)\n", mb / t_lib, t_lib, runs);
    std::printf("ratio ours/liblzma: %.2f\n", t_lib / t_ours);
    return 0;
}
