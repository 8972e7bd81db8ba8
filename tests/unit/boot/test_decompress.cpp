// The decompression driver, its result table, the halt routine and the boot
// heap, on the host with the project's own XZ layer and liblzma as the
// encoder.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/decompress.h"
#include "host_seams.h"
#include "vx_names.h"

namespace {

constexpr uint32_t heap_size = 0x10000;

// Keeps only the low 32 bits, the width of the heap variables and of run_decompressor's arguments.
// A buffer above 4 GiB could not be reached through the result.
uint32_t addr(const void *p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

class BootHeap : public ::testing::Test {
protected:
    void SetUp() override
    {
        heap_start = addr(arena_);
        heap_end = heap_start + heap_size;
        // Zero makes the next vx_malloc begin at heap_start, so a test may still move heap_start
        // before its first allocation.
        heap_alloc_ptr = 0;
        heap_alloc_count = 0;
        seams::emitted.clear();
    }

    // The alignment lets tests expect the first block exactly at heap_start, with no rounding.
    alignas(8) uint8_t arena_[heap_size];
};

TEST_F(BootHeap, BlocksStartEightAligned)
{
    // With the start at arena offset 3, the first block rounds up to 8. Its 5 bytes end at 13, so
    // the second block rounds up to 16, which is addr(a) + 8.
    heap_start += 3;
    void *a = vx_malloc(5);
    void *b = vx_malloc(0);
    EXPECT_EQ(addr(a), (heap_start + 7) & ~7u);
    EXPECT_EQ(addr(b), addr(a) + 8);
    EXPECT_EQ(heap_alloc_count, 2u);  // a 0-byte block counts as live
}

TEST_F(BootHeap, NegativeSizeChangesNothing)
{
    ASSERT_NE(vx_malloc(16), nullptr);
    uint32_t ptr = heap_alloc_ptr;
    EXPECT_EQ(vx_malloc(-1), nullptr);
    EXPECT_EQ(heap_alloc_ptr, ptr);
    EXPECT_EQ(heap_alloc_count, 1u);
}

TEST_F(BootHeap, ABlockMayNotReachTheEnd)
{
    // 0xffff bytes end one short of heap_end and fit; 0x10000 would end exactly on it and is
    // refused. The free in between rewinds the heap, so both requests start from the same place.
    EXPECT_NE(vx_malloc(0xffff), nullptr);
    vx_free(nullptr);
    EXPECT_EQ(vx_malloc(0x10000), nullptr);
    EXPECT_EQ(heap_alloc_count, 0u);
}

TEST_F(BootHeap, ARefusalStaysUntilTheHeapRewinds)
{
    ASSERT_NE(vx_malloc(0x8000), nullptr);
    // 0x8000 + 0x9000 is 0x11000, past the 0x10000 arena. The pointer stays there, which is why
    // even 8 bytes are refused next.
    EXPECT_EQ(vx_malloc(0x9000), nullptr);
    EXPECT_GT(heap_alloc_ptr, heap_end);  // the refused request still moved it
    EXPECT_EQ(vx_malloc(8), nullptr);
    vx_free(nullptr);                     // the last live block: rewind
    EXPECT_EQ(heap_alloc_ptr, heap_start);
    EXPECT_EQ(addr(vx_malloc(8)), heap_start);
}

TEST_F(BootHeap, FreeRewindsOnlyAtZero)
{
    void *a = vx_malloc(8);
    vx_malloc(8);
    vx_free(a);
    EXPECT_EQ(heap_alloc_count, 1u);
    EXPECT_NE(heap_alloc_ptr, heap_start);
    // Freeing the same pointer twice stands in for freeing both blocks: vx_free goes by the count
    // of live blocks, here 2, 1, 0, and not by the address.
    vx_free(a);
    EXPECT_EQ(heap_alloc_ptr, heap_start);
    vx_free(nullptr);  // unmatched: the count goes to all ones, no rewind
    EXPECT_EQ(heap_alloc_count, 0xffffffffu);
}

TEST_F(BootHeap, AZeroEndSetsNoLimit)
{
    heap_end = 0;
    // The request is twice the arena's size, so the returned block must not be written to.
    EXPECT_NE(vx_malloc(0x20000), nullptr);
}

// Encodes data as one .xz stream with a branch filter ahead of LZMA2. LZMA_VLI_UNKNOWN ends the
// filter list, and the extra half plus 1024 bytes leaves room for headers and for data that does
// not compress.
std::vector<uint8_t> make_stream(const std::vector<uint8_t> &data, lzma_check check = LZMA_CHECK_CRC32,
                                 lzma_vli bcj = LZMA_FILTER_ARM)
{
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    lzma_filter filters[3] = {{bcj, nullptr}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<uint8_t> out(data.size() + data.size() / 2 + 1024);
    size_t pos = 0;
    lzma_ret r = lzma_stream_buffer_encode(filters, check, nullptr, data.data(), data.size(), out.data(),
                                           &pos, out.size());
    // An ASSERT would not compile here, since it returns void from a function that has a result.
    EXPECT_EQ(r, LZMA_OK);
    out.resize(pos);
    return out;
}

// Builds repeatable ARM-like code. The word at offsets 0, 16, 32 and so on is a BL (0xeb top byte)
// with a pseudo-random 24-bit offset, which gives the ARM branch filter something to convert. If n
// is not a multiple of 4, the last bytes stay zero.
std::vector<uint8_t> sample_kernel(size_t n)
{
    std::vector<uint8_t> k(n);
    uint32_t x = 0x12345678;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        x = x * 1664525 + 1013904223;
        uint32_t w = (i % 16 == 0) ? (0xeb000000u | (x >> 8)) : (0xe0000000u | (x & 0xfff0ff));
        std::memcpy(&k[i], &w, 4);
    }
    return k;
}

// The error callback receives only the text, so the message has to be kept in a global; tests
// clear it before a run whose message they compare.
std::string last_error;
void record_error(const char *m)
{
    last_error = m;
}

struct failure_case {
    const char *name;
    // Damages the stream in place or replaces it altogether. A plain function pointer is enough
    // because the lambdas capture nothing.
    void (*spoil)(std::vector<uint8_t> &stream);
    const char *message;
};

class DecompressFailure : public BootHeap, public ::testing::WithParamInterface<failure_case> {};

TEST_P(DecompressFailure, MapsTheDecoderResultToItsText)
{
    const failure_case &c = GetParam();
    std::vector<uint8_t> stream = make_stream(sample_kernel(4096));
    c.spoil(stream);
    std::vector<uint8_t> out(1 << 16);
    last_error.clear();
    EXPECT_EQ(decompress_xz_image(stream.data(), static_cast<int>(stream.size()), out.data(), record_error),
              -1);
    EXPECT_EQ(last_error, c.message);
    // A failed decode must still release every block, which brings the heap back to its start.
    EXPECT_EQ(heap_alloc_count, 0u);
    EXPECT_EQ(heap_alloc_ptr, heap_start);
}

// Byte 8 is the first byte of the stream header's CRC32, after 6 magic and 2 flag bytes. Truncated
// removes the 12-byte footer and the 8 bytes before it, and is reported as corrupt data.
INSTANTIATE_TEST_SUITE_P(Cases, DecompressFailure, ::testing::Values(
    failure_case{"WrongMagic", [](std::vector<uint8_t> &s) { s[0] = 'X'; },
                 "Input is not in the XZ format (wrong magic bytes)"},
    failure_case{"CorruptData", [](std::vector<uint8_t> &s) { s[s.size() / 2] ^= 0x55; },
                 "XZ-compressed data is corrupt"},
    failure_case{"BadHeaderCrc", [](std::vector<uint8_t> &s) { s[8] ^= 1; },
                 "XZ-compressed data is corrupt"},
    failure_case{"Truncated", [](std::vector<uint8_t> &s) { s.erase(s.end() - 20, s.end()); },
                 "XZ-compressed data is corrupt"},
    failure_case{"UnknownFilter", [](std::vector<uint8_t> &s) {
                     // This stream is intact; only its x86 filter makes the decoder refuse it.
                     s = make_stream(sample_kernel(4096), LZMA_CHECK_CRC32, LZMA_FILTER_X86);
                 },
                 "Input was encoded with settings that are not supported by this XZ decoder"}),
    [](const ::testing::TestParamInfo<failure_case> &i) { return std::string(i.param.name); });

TEST_F(BootHeap, DecodesAStreamFollowedByItsSizeWord)
{
    std::vector<uint8_t> kernel = sample_kernel(100000);
    std::vector<uint8_t> stream = make_stream(kernel);
    // Appends the size low byte first: 100000 is 0x186a0, so a0 86 01 00. The length passed below
    // includes these bytes, and decoding must still succeed.
    for (int i = 0; i < 4; i++)
        stream.push_back(static_cast<uint8_t>(kernel.size() >> (8 * i)));
    std::vector<uint8_t> out(kernel.size());
    for (int run = 0; run < 2; run++) {  // the second run starts from the same heap
        last_error.clear();
        EXPECT_EQ(decompress_xz_image(stream.data(), static_cast<int>(stream.size()), out.data(), record_error), 0);
        EXPECT_EQ(out, kernel);
        EXPECT_EQ(last_error, "");
        EXPECT_EQ(heap_alloc_count, 0u);
        EXPECT_EQ(heap_alloc_ptr, heap_start);
    }
}

TEST_F(BootHeap, ASmallHeapRunsOutOfMemory)
{
    // The output is only 64 bytes and lies outside this heap, so it is the decoder's own working
    // memory that does not fit in 1024 bytes.
    heap_end = heap_start + 1024;
    std::vector<uint8_t> stream = make_stream(sample_kernel(64));
    std::vector<uint8_t> out(64);
    EXPECT_EQ(decompress_xz_image(stream.data(), static_cast<int>(stream.size()), out.data(), record_error), -1);
    EXPECT_EQ(last_error, "XZ decompressor ran out of memory");
    EXPECT_EQ(heap_alloc_count, 0u);
}

class Driver : public BootHeap {};

TEST_F(Driver, InflatesThePayloadAndRecordsItsArguments)
{
    std::vector<uint8_t> kernel = sample_kernel(200000);
    std::vector<uint8_t> stream = make_stream(kernel);
    // Stops the test before the copy could run past the payload buffer.
    ASSERT_LT(stream.size(), seams::payload_capacity);
    std::memcpy(seams::payload(), stream.data(), stream.size());
    std::vector<uint8_t> out(kernel.size());
    uint32_t start = addr(arena_);

    EXPECT_EQ(run_decompressor(addr(out.data()), start, start + heap_size, 0x8e0), 0);
    EXPECT_EQ(out, kernel);
    EXPECT_EQ(seams::emitted, "Uncompressing Vexal... done, booting the kernel.\n");
    EXPECT_EQ(output_start, addr(out.data()));
    EXPECT_EQ(machine_type, 0x8e0u);
    EXPECT_EQ(heap_start, start);
    EXPECT_EQ(heap_end, start + heap_size);
    EXPECT_EQ(heap_alloc_count, 0u);
}

TEST_F(Driver, HaltsWithTheDecoderMessage)
{
    std::vector<uint8_t> stream = make_stream(sample_kernel(4096));
    stream[0] = 0;
    std::memcpy(seams::payload(), stream.data(), stream.size());
    std::vector<uint8_t> out(4096);
    uint32_t start = addr(arena_);

    // The halt leaves run_decompressor by longjmp, so it never returns here; the missing " done"
    // in the text shows that decoding failed first.
    EXPECT_TRUE(VX_HALTS(run_decompressor(addr(out.data()), start, start + heap_size, 0)));
    EXPECT_EQ(seams::emitted, "Uncompressing Vexal...\n\nInput is not in the XZ format (wrong magic bytes)"
                              "\n\n -- System halted");
}

TEST_F(Driver, HookRoutinesHaltWithTheirTexts)
{
    EXPECT_TRUE(VX_HALTS(report_division_by_zero()));
    EXPECT_EQ(seams::emitted, "\n\nAttempting division by 0!\n\n -- System halted");
    // The text accumulates across halts within one test, as only SetUp clears it otherwise.
    seams::emitted.clear();
    // The function name passed in does not appear in the expected text.
    EXPECT_TRUE(VX_HALTS(report_buffer_overflow("fdt_stringlist_get")));
    EXPECT_EQ(seams::emitted, "\n\ndetected buffer overflow\n\n -- System halted");
}

} // namespace
