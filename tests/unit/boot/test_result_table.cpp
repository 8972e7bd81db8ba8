// The decompression driver's result table, with a stand-in decoder: every
// result value, also those the real decoder never returns, gives the text
// the table assigns it, and the driver hands the decoder exactly one
// single-call run over the payload.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "boot/decompress.h"
#include "boot/xz/xz.h"
#include "host_seams.h"

namespace {

// What the stand-in saw and what it answers.
struct stand_in {
    int result = 0;
    bool init_fails = false;
    int crc_inits = 0, inits = 0, runs = 0, ends = 0;
    int mode = -1;
    uint32_t dict_max = 1;
    xz_dec *ended = nullptr;
    xz_buf seen{};
} decoder;

alignas(8) uint8_t decoder_state[64];

} // namespace

// The stand-in decoder: linked before the image's library, so the driver
// calls these instead of the real layer.
extern "C" {
void xz_crc32_init(void)
{
    decoder.crc_inits++;
}

xz_dec *xz_dec_init(xz_mode mode, uint32_t dict_max)
{
    decoder.inits++;
    decoder.mode = mode;
    decoder.dict_max = dict_max;
    return decoder.init_fails ? nullptr : reinterpret_cast<xz_dec *>(decoder_state);
}

xz_ret xz_dec_run(xz_dec *, xz_buf *b)
{
    decoder.runs++;
    decoder.seen = *b;
    return static_cast<xz_ret>(decoder.result);
}

void xz_dec_end(xz_dec *s)
{
    decoder.ends++;
    decoder.ended = s;
}
}

namespace {

std::vector<std::string> errors;
void record_error(const char *m)
{
    errors.push_back(m);
}

const char *const bug = "Bug in the XZ decompressor";
const char *const memory = "XZ decompressor ran out of memory";
const char *const corrupt = "XZ-compressed data is corrupt";

struct result_case {
    int value;
    const char *text;  // nullptr: success, no text
};

class ResultTable : public ::testing::TestWithParam<result_case> {
protected:
    void SetUp() override
    {
        decoder = stand_in{};
        errors.clear();
        seams::emitted.clear();
    }
};

TEST_P(ResultTable, EachResultGivesItsText)
{
    const result_case &c = GetParam();
    decoder.result = c.value;
    uint8_t input[32] = {}, output[16] = {};
    int r = decompress_xz_image(input, sizeof input, output, record_error);

    EXPECT_EQ(decoder.crc_inits, 1);
    EXPECT_EQ(decoder.inits, 1);
    EXPECT_EQ(decoder.mode, 0);  // XZ_SINGLE, the first mode of the interface
    EXPECT_EQ(decoder.dict_max, 0u);
    EXPECT_EQ(decoder.runs, 1);
    EXPECT_EQ(decoder.seen.in, input);
    EXPECT_EQ(decoder.seen.in_pos, 0u);
    EXPECT_EQ(decoder.seen.in_size, sizeof input);
    EXPECT_EQ(decoder.seen.out, output);
    EXPECT_EQ(decoder.seen.out_pos, 0u);
    EXPECT_EQ(decoder.seen.out_size, 0xFFFFFFFFu);
    EXPECT_EQ(decoder.ends, 1);
    EXPECT_EQ(decoder.ended, reinterpret_cast<xz_dec *>(decoder_state));

    if (c.text == nullptr) {
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(errors.empty());
    } else {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errors, std::vector<std::string>{c.text});
    }
}

// The values of XZ Embedded's result codes, and the texts of the table.
INSTANTIATE_TEST_SUITE_P(Values, ResultTable, ::testing::Values(
    result_case{0, bug},                 // XZ_OK: the stream did not end
    result_case{1, nullptr},             // XZ_STREAM_END
    result_case{2, bug},                 // XZ_UNSUPPORTED_CHECK
    result_case{3, memory},              // XZ_MEM_ERROR
    result_case{4, bug},                 // XZ_MEMLIMIT_ERROR
    result_case{5, "Input is not in the XZ format (wrong magic bytes)"},
    result_case{6, "Input was encoded with settings that are not supported by this XZ decoder"},
    result_case{7, corrupt},             // XZ_DATA_ERROR
    result_case{8, corrupt},             // XZ_BUF_ERROR
    result_case{9, bug},                 // no such result
    result_case{15, bug}),
    [](const ::testing::TestParamInfo<result_case> &i) { return "value_" + std::to_string(i.param.value); });

TEST_F(ResultTable, NoDecoderStateMeansOutOfMemory)
{
    decoder.init_fails = true;
    uint8_t input[8] = {}, output[8] = {};
    EXPECT_EQ(decompress_xz_image(input, sizeof input, output, record_error), -1);
    EXPECT_EQ(errors, std::vector<std::string>{memory});
    EXPECT_EQ(decoder.runs, 0);
    EXPECT_EQ(decoder.ends, 0);
}

// The driver passes the whole payload, size word included, and halts with
// the table's text.
TEST_F(ResultTable, TheDriverHaltsWithTheText)
{
    decoder.result = 4;
    uint8_t output[8] = {};
    alignas(8) static uint8_t heap[64];
    auto a = [](const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };

    EXPECT_TRUE(VX_HALTS(run_decompressor(a(output), a(heap), a(heap) + sizeof heap, 0x183)));
    EXPECT_EQ(decoder.seen.in, seams::payload());
    EXPECT_EQ(decoder.seen.in_size, seams::payload_capacity);
    EXPECT_EQ(decoder.seen.out, output);
    EXPECT_EQ(seams::emitted, std::string("Uncompressing Vexal...\n\n") + bug + "\n\n -- System halted");
}

} // namespace
