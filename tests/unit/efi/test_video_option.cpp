// The "video=efifb:" grammar: each item is one form or is passed over whole.
#include <string>

#include "stub_test.h"

namespace {

// The expected side is a whole record, so a row also pins the fields that an accepted item leaves
// from an earlier one.
struct video_case {
    const char *text;
    graphics_option_record want;
};

// What a text with no accepted item must leave. Its format is 0, not the -1 of a resolution that
// names no format.
constexpr graphics_option_record keep = {GRAPHICS_KEEP, 0, 0, 0, 0};

// The zeros hold when no earlier resolution was accepted: "1024x768-32,mode=2" keeps height 768,
// format -1 and depth 32, so that row is spelled out.
graphics_option_record mode(uint32_t n)
{
    return {GRAPHICS_MODE, n, 0, 0, 0};
}

// A resolution sets all its fields again: after "1024x768-rgb,640x480" the format is back to -1.
graphics_option_record resolution(uint32_t w, uint32_t h, int32_t format = -1, uint8_t depth = 0)
{
    return {GRAPHICS_RESOLUTION, w, h, format, depth};
}

// Numbers wrap to their field: mode 0x100000005 loses bit 32 and gives 5, depth 288 (0x120) keeps
// its low byte, 32. "mode=08" is refused because a leading 0 means octal there.
const video_case video_table[] = {
    {"", keep},
    {"mode=", mode(0)},
    {"mode=3", mode(3)},
    {"mode=0x10", mode(16)},
    {"mode=010", mode(8)},
    {"mode=08", keep},
    {"mode=1,mode=3x", mode(1)},
    {"mode=0x100000005", mode(5)},
    {"1024x768", resolution(1024, 768)},
    {"0x768", resolution(0, 768)},
    // Height and depth are decimal too: no octal after a leading 0, no hex.
    {"1024x010-010", resolution(1024, 10, -1, 10)},
    {"010x010", resolution(10, 10)},
    {"0x10", resolution(0, 10)},
    {"1024x0x10", keep},
    {"1024x768-0x10", keep},
    {"1024x08-08", resolution(1024, 8, -1, 8)},
    {"1024x768-rgb", resolution(1024, 768, 0)},
    {"1024x768-bgr", resolution(1024, 768, 1)},
    {"1024x768-32", resolution(1024, 768, -1, 32)},
    {"1024x768-288", resolution(1024, 768, -1, 32)},
    {"1024X768", keep},
    {"1024x", keep},
    {"1024xa", keep},
    {"x768", keep},
    {"1024x768-", keep},
    {"1024x768-rgbx", keep},
    {"1024x768-16x", keep},
    {"1024x768,auto", {GRAPHICS_AUTO, 1024, 768, -1, 0}},
    {"auto,800x600", resolution(800, 600)},
    {"1024x768-rgb,640x480", resolution(640, 480)},
    {"1024x768-32,mode=2", {GRAPHICS_MODE, 2, 768, -1, 32}},
    {"mode=7,1x1-bgr", resolution(1, 1, 1)},
    {",,list,", {GRAPHICS_LIST, 0, 0, 0, 0}},
    {"auto", {GRAPHICS_AUTO, 0, 0, 0, 0}},
    {"list", {GRAPHICS_LIST, 0, 0, 0, 0}},
    {"autoscale", keep},
    {"lists", keep},
    {" auto", keep},
    {"auto ", keep},
    {"Auto", keep},
    {"junk,mode=5", mode(5)},
    {"mode=4,garbage,auto,", {GRAPHICS_AUTO, 4, 0, 0, 0}},
};

// GoogleTest finds this by argument type, so it must stay in the namespace of video_case.
void PrintTo(const video_case &c, std::ostream *os)
{
    *os << ::testing::PrintToString(std::string(c.text));
}

class VideoOption : public StubTest, public ::testing::WithParamInterface<video_case> {};

// Parsing must also get by without pool memory, hence the AllocatePool count.
TEST_P(VideoOption, Items)
{
    const video_case &c = GetParam();
    parse_video_option(c.text);
    EXPECT_EQ(graphics_option.kind, c.want.kind);
    EXPECT_EQ(graphics_option.mode_or_width, c.want.mode_or_width);
    EXPECT_EQ(graphics_option.height, c.want.height);
    EXPECT_EQ(graphics_option.format, c.want.format);
    EXPECT_EQ(graphics_option.depth, c.want.depth);
    EXPECT_EQ(fw.calls(fake::Service::AllocatePool), 0u);
}

// With no name generator the cases are numbered by row, so a row put in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(Grammar, VideoOption, ::testing::ValuesIn(video_table));

// The result is compared with exactly 1 or 0, and "aut" covers a text that ends before its prefix.
TEST(HasPrefix, EmptyPrefixAlwaysMatches)
{
    EXPECT_EQ(has_prefix("auto", ""), 1);
    EXPECT_EQ(has_prefix("", ""), 1);
    EXPECT_EQ(has_prefix("auto", "auto"), 1);
    EXPECT_EQ(has_prefix("autoscale", "auto"), 1);
    EXPECT_EQ(has_prefix("aut", "auto"), 0);
    EXPECT_EQ(has_prefix("Auto", "auto"), 0);
}

} // namespace
