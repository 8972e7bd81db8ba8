// The CRC32 slice tables, xz_crc32 and the fused converter-and-check pass
// (the C version of the host build) against liblzma: its CRC32 and its ARM
// branch converter give every expected value.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/xz/crc32_slices.h"
#include "boot/xz/xz.h"
#include "pass_cases.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The CRC register after data, started at 0 and not inverted at the end:
// what a table entry holds.
uint32_t register_after(const Bytes &data)
{
    return ~lzma_crc32(data.data(), data.size(), 0xFFFFFFFFu);
}

class Crc32 : public ::testing::Test {
protected:
    void SetUp() override { xz_crc32_init(); }
};

// Slice k of byte b is the register after b and k zero bytes; slice 0 is the
// byte-wise table in the first 256 words. A slice laid over another's
// entries would fail here.
TEST_F(Crc32, EverySliceEntry)
{
    for (uint32_t b = 0; b < 256; b++)
        ASSERT_EQ(xz_crc32_table[b], register_after({uint8_t(b)})) << "byte " << b;
    for (unsigned k = 0; k < 8; k++)
        for (uint32_t b = 0; b < 256; b++) {
            Bytes d(k + 1, 0);
            d[0] = uint8_t(b);
            ASSERT_EQ(xz_crc32_table[xz_crc::slice_index(k, b)], register_after(d))
                << "slice " << k << " byte " << b;
        }
}

// Every length up to ten steps at every alignment, carried on from a value.
TEST_F(Crc32, EveryLengthAndAlignment)
{
    Bytes data(96);
    pass_cases::fill(data.data(), data.size(), 3);
    for (size_t align = 0; align < 8; align++)
        for (size_t n = 0; align + n <= 88; n++) {
            const uint8_t *p = data.data() + align;
            ASSERT_EQ(xz_crc32(p, n, 0x1234567u), lzma_crc32(p, n, 0x1234567u))
                << "length " << n << " at +" << align;
        }
}

// liblzma's ARM decoder at block offset pos: LZMA2 carries the bytes as they
// are, the converter then takes BL targets back to relative.
Bytes liblzma_arm_decode(const Bytes &stored, uint32_t pos)
{
    if (stored.empty())
        return {};
    lzma_options_lzma opt;
    EXPECT_FALSE(lzma_lzma_preset(&opt, 0));
    lzma_filter lzma2[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes packed(stored.size() + stored.size() / 8 + 1024);
    size_t packed_size = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(lzma2, nullptr, stored.data(), stored.size(), packed.data(),
                                     &packed_size, packed.size()),
              LZMA_OK);
    lzma_options_bcj bcj{};
    bcj.start_offset = pos;
    lzma_filter chain[] = {{LZMA_FILTER_ARM, &bcj}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(stored.size());
    size_t in_pos = 0, out_pos = 0;
    EXPECT_EQ(lzma_raw_buffer_decode(chain, nullptr, packed.data(), &in_pos, packed_size, out.data(),
                                     &out_pos, out.size()),
              LZMA_OK);
    EXPECT_EQ(out_pos, out.size());
    return out;
}

constexpr size_t guard = 8;
constexpr uint8_t guard_byte = 0x5A;

struct PassResult {
    Bytes span;     // the span after the pass
    bool guards_ok; // nothing outside the span was written
    uint32_t crc;
};

PassResult run_pass(const Bytes &stored, uint32_t pos, uint32_t crc)
{
    Bytes buf(stored.size() + 2 * guard, guard_byte);
    std::copy(stored.begin(), stored.end(), buf.begin() + guard);
    PassResult r;
    r.crc = xz_arm_crc32_pass(buf.data() + guard, stored.size(), pos, crc);
    r.span.assign(buf.begin() + guard, buf.end() - guard);
    r.guards_ok = true;
    for (size_t i = 0; i < guard; i++)
        r.guards_ok = r.guards_ok && buf[i] == guard_byte && buf[buf.size() - 1 - i] == guard_byte;
    return r;
}

class FusedPass : public Crc32, public ::testing::WithParamInterface<uint32_t> {};

// Every short length and every seed's shift of the word cases, then full
// spans with each remainder mod 8: converted as liblzma converts, checked
// as liblzma checks the converted bytes, nothing written outside.
TEST_P(FusedPass, ConvertsAndChecksLikeLiblzma)
{
    const uint32_t pos = GetParam();
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= pass_cases::max_short; n++)
        lengths.push_back(n);
    for (size_t r = 0; r < 8; r++)
        lengths.push_back(pass_cases::span + r);
    for (size_t n : lengths)
        for (uint32_t seed = 0; seed < pass_cases::num_kinds; seed++) {
            SCOPED_TRACE("length " + std::to_string(n) + " seed " + std::to_string(seed));
            Bytes stored(n);
            pass_cases::fill(stored.data(), n, seed);
            const Bytes plain = liblzma_arm_decode(stored, pos);
            const uint32_t crc_in = seed * 0x9E3779B9u;
            PassResult r = run_pass(stored, pos, crc_in);
            ASSERT_TRUE(r.span == plain);
            ASSERT_TRUE(r.guards_ok);
            ASSERT_EQ(r.crc, lzma_crc32(plain.data(), n, crc_in));
        }
}

INSTANTIATE_TEST_SUITE_P(Positions, FusedPass, ::testing::ValuesIn(pass_cases::positions),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                             char name[16];
                             std::snprintf(name, sizeof(name), "at_%x", unsigned(i.param));
                             return std::string(name);
                         });

// A block is passed span by span: cut anywhere on a word, the two passes
// give what one pass over the whole gives.
TEST_F(Crc32, SpansCarryOnAtAnyCut)
{
    Bytes stored(203);
    pass_cases::fill(stored.data(), stored.size(), 5);
    const PassResult whole = run_pass(stored, 0x100, 0);
    for (size_t cut = 0; cut <= stored.size(); cut += 4) {
        Bytes buf = stored;
        uint32_t crc = xz_arm_crc32_pass(buf.data(), cut, 0x100, 0);
        crc = xz_arm_crc32_pass(buf.data() + cut, buf.size() - cut, 0x100 + uint32_t(cut), crc);
        ASSERT_TRUE(buf == whole.span) << "cut at " << cut;
        ASSERT_EQ(crc, whole.crc) << "cut at " << cut;
    }
}

} // namespace
