// Decoding speed of the image's XZ layer (LzmaDec behind our container,
// LZMA2 and ARM converter code) against liblzma on the same stream, compressed
// with the payload's filter chain: a real kernel-sized file, or synthetic ARM
// code. The two decoders run in interleaved rounds, so that a change of the
// machine's load hits both alike; the figures are the median and the best. A
// host program, not a test: it prints throughputs and fails only if the
// outputs differ.
//
//   xz_bench [--payload FILE | --size MiB (default 25)] [--rounds N (default 7)]
#include <lzma.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// One decode with our layer over a 64 KiB boot heap; its time in seconds.
double time_ours(const std::vector<uint8_t> &stream, std::vector<uint8_t> &out)
{
    static std::unique_ptr<uint8_t[]> heap(new uint8_t[0x10000]);
    heap_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap.get()));
    heap_end = heap_start + 0x10000;
    heap_alloc_ptr = 0;
    heap_alloc_count = 0;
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
    double t = seconds_since(t0);
    if (r != XZ_STREAM_END || b.out_pos != out.size()) {
        std::fprintf(stderr, "our decoder: result %d, %zu bytes\n", int(r), size_t(b.out_pos));
        std::exit(1);
    }
    return t;
}

double time_liblzma(const std::vector<uint8_t> &stream, std::vector<uint8_t> &out)
{
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    auto t0 = std::chrono::steady_clock::now();
    lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream.data(), &in_pos,
                                           stream.size(), out.data(), &out_pos, out.size());
    double t = seconds_since(t0);
    if (r != LZMA_OK || out_pos != out.size()) {
        std::fprintf(stderr, "liblzma: result %d, %zu bytes\n", int(r), out_pos);
        std::exit(1);
    }
    return t;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double best(const std::vector<double> &v)
{
    return *std::min_element(v.begin(), v.end());
}

[[noreturn]] void fail(const char *what, const char *path)
{
    std::fprintf(stderr, "xz_bench: %s%s%s\n", path ? path : "", path ? ": " : "", what);
    std::exit(1);
}

// The payload file's bytes; a directory, an unreadable or an empty file
// ends the program with a message, never with an exception.
std::vector<uint8_t> read_file(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        fail(std::strerror(errno), path);
    if (S_ISDIR(st.st_mode))
        fail("is a directory, not a payload file", path);
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr)
        fail(std::strerror(errno), path);
    std::vector<uint8_t> data;
    uint8_t chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    bool failed = std::ferror(f);
    std::fclose(f);
    if (failed)
        fail("read error", path);
    if (data.empty())
        fail("is empty: there is nothing to decode", path);
    return data;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: xz_bench [--payload FILE | --size MiB] [--rounds N]\n");
    std::exit(2);
}

// A whole number from MIN to MAX, or a message naming the option.
unsigned long number(const char *option, const char *text, unsigned long min, unsigned long max)
{
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 0);
    if (text[0] == '\0' || text[0] == '-' || *end != '\0' || errno != 0 || v < min || v > max) {
        std::fprintf(stderr, "xz_bench: %s wants a whole number from %lu to %lu, not '%s'\n", option,
                     min, max, text);
        std::exit(2);
    }
    return v;
}

} // namespace

int main(int argc, char **argv)
{
    const char *payload = nullptr;
    size_t size = size_t(25) << 20;
    int rounds = 7;
    for (int i = 1; i < argc; i++) {
        if (i + 1 == argc)
            usage();
        if (std::strcmp(argv[i], "--payload") == 0)
            payload = argv[++i];
        else if (std::strcmp(argv[i], "--size") == 0)
            size = number("--size", argv[++i], 1, 1024) << 20;
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = int(number("--rounds", argv[++i], 1, 1000));
        else
            usage();
    }

    const std::vector<uint8_t> data = payload ? read_file(payload) : arm_like_code(size, 1);
    auto t0 = std::chrono::steady_clock::now();
    const std::vector<uint8_t> stream = compress(data);
    std::printf("payload: %s, %zu bytes, compressed (ARM + LZMA2 9e, 32 MiB dictionary, CRC32) to "
                "%zu bytes in %.1f s\n",
                payload ? payload : "synthetic ARM code", data.size(), stream.size(),
                seconds_since(t0));

    std::vector<uint8_t> ours(data.size()), theirs(data.size());
    std::vector<double> t_ours, t_lib;
    for (int r = 0; r < rounds; r++) {
        // Alternate which decoder goes first in a round.
        if (r % 2 == 0) {
            t_ours.push_back(time_ours(stream, ours));
            t_lib.push_back(time_liblzma(stream, theirs));
        } else {
            t_lib.push_back(time_liblzma(stream, theirs));
            t_ours.push_back(time_ours(stream, ours));
        }
        if (ours != theirs || ours != data) {
            std::fprintf(stderr, "outputs differ\n");
            return 1;
        }
    }

    double mb = double(data.size()) / 1e6;
    std::printf("%d interleaved rounds     median               best\n", rounds);
    std::printf("ours:    %8.1f MB/s (%.3f s)  %8.1f MB/s (%.3f s)\n", mb / median(t_ours),
                median(t_ours), mb / best(t_ours), best(t_ours));
    std::printf("liblzma: %8.1f MB/s (%.3f s)  %8.1f MB/s (%.3f s)\n", mb / median(t_lib),
                median(t_lib), mb / best(t_lib), best(t_lib));
    std::printf("ratio ours/liblzma: median %.3f, best %.3f\n", median(t_lib) / median(t_ours),
                best(t_lib) / best(t_ours));
    return 0;
}
