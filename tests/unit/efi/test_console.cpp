// Console output: message levels and prefix, truncation, batching of the
// firmware calls, CR before LF and UTF-8 decoding, all without allocating.
#include <string>
#include <vector>

#include "stub_test.h"

namespace {

// Each test here prints through console_printf or console_puts and then looks at what the fake
// firmware received. The allocation counts are checked in TearDown, so the rule also holds for
// every table row of the classes derived from this one.
class Console : public StubTest {
protected:
    void TearDown() override
    {
        EXPECT_EQ(fw.calls(fake::Service::AllocatePool), 0u) << "printing allocated pool memory";
        EXPECT_EQ(fw.calls(fake::Service::AllocatePages), 0u) << "printing allocated pages";
        StubTest::TearDown();
    }
};

struct level_case {
    int32_t log_level;
    const char *format;
    const char *printed; // as UTF-8, CR LF as the firmware gets it
    // Bytes of the formatted message after its marker, without the "EFI stub: " prefix and before
    // LF gains its CR: "ERROR: e\n" is 7 + 1 + 1 = 9.
    int result;
};

// A digit marker is shown when it is below log_level: 5 at 7 is, 0 at 0 is not. Text without a
// marker needs a log_level of at least 0 and gets no prefix. The marker "c" is dropped without a
// prefix, while 8, 9 and a lone \001 stay in the text.
const level_case level_table[] = {
    {7, MSG_ERROR "e\n", "EFI stub: ERROR: e\r\n", 9},
    {7, MSG_WARNING "w\n", "EFI stub: WARNING: w\r\n", 11},
    {7, MSG_INFO "i\n", "EFI stub: i\r\n", 2},
    {7, MSG_DEBUG "d\n", "", 0},
    {7, "\001" "5five", "EFI stub: five", 4},
    {7, "plain\n", "plain\r\n", 6},
    {4, MSG_ERROR "e\n", "EFI stub: ERROR: e\r\n", 9},
    {4, MSG_WARNING "w\n", "", 0},
    {4, MSG_INFO "i\n", "", 0},
    {4, "plain", "plain", 5},
    {10, MSG_DEBUG "d\n", "EFI stub: DEBUG: d\r\n", 9},
    {10, "\001" "0zero", "EFI stub: zero", 4},
    {0, "\001" "0zero", "", 0},
    {0, "plain", "plain", 5},
    {-1, "plain", "", 0},
    // Markers that are no level.
    {7, "\001" "cx", "x", 1},
    {7, "\001" "9x", "\001" "9x", 3},
    {7, "\001" "8x", "\001" "8x", 3},
    {7, "\001", "\001", 1},
    {7, "\001" "3", "EFI stub: ", 0},
    {7, "x\001" "3", "x\001" "3", 3},
};

// PrintToString escapes the \001 of the marker, which would not be visible in a failure report.
void PrintTo(const level_case &c, std::ostream *os)
{
    *os << ::testing::PrintToString(std::string(c.format)) << " at log_level " << c.log_level;
}

class ConsoleLevels : public Console, public ::testing::WithParamInterface<level_case> {};

TEST_P(ConsoleLevels, FilterPrefixAndResult)
{
    const level_case &c = GetParam();
    log_level = c.log_level;
    EXPECT_EQ(console_printf(c.format), c.result);
    EXPECT_EQ(fw.console_text(), c.printed);
}

INSTANTIATE_TEST_SUITE_P(Markers, ConsoleLevels, ::testing::ValuesIn(level_table));

TEST_F(Console, PrefixIsACallOfItsOwn)
{
    console_printf(MSG_ERROR "%d\n", 42);
    // ASSERT, because the next lines index both calls.
    ASSERT_EQ(fw.console_calls().size(), 2u);
    EXPECT_EQ(fw.console_calls()[0], u"EFI stub: ");
    EXPECT_EQ(fw.console_calls()[1], u"ERROR: 42\r\n");
}

TEST_F(Console, SuppressedMessageReadsNoArgument)
{
    // Reading this pointer would crash the test.
    const char *poison = reinterpret_cast<const char *>(1);
    // The level has to be tested before anything is formatted, or %s would follow the pointer.
    EXPECT_EQ(console_printf(MSG_DEBUG "%s\n", poison), 0);
    EXPECT_TRUE(fw.console_calls().empty());
}

TEST_F(Console, MessageOf255BytesPrintsWhole)
{
    const std::string text(255, 'm');
    // 255 bytes and the NUL make 256, the largest message that is not cut.
    EXPECT_EQ(console_printf("%s", text.c_str()), 255);
    EXPECT_EQ(fw.console_text(), text);
}

TEST_F(Console, LongerMessageIsCutAndMarked)
{
    const std::string text(256, 'm');
    EXPECT_EQ(console_printf(MSG_WARNING "%s", text.c_str()), -1);
    // The label shares the 255 bytes with the text: 9 for "WARNING: " leave 246 of the 256 m's.
    // The notice comes on top of them.
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: " + std::string(255 - 9, 'm') + "[Message truncated]\r\n");
}

TEST_F(Console, CutKeepsWideCharactersWhole)
{
    // 254 bytes and a two-byte character: the character does not fit with
    // the NUL, so 254 bytes are shown.
    const std::u16string text = std::u16string(254, u'm') + u"\u00e9";
    EXPECT_EQ(console_printf("%ls", text.c_str()), -1);
    EXPECT_EQ(fw.console_text(), std::string(254, 'm') + "[Message truncated]\r\n");
}

TEST_F(Console, CutMayEndInsideAByteString)
{
    // %s copies bytes as they are: the lead byte left at the cut shows as
    // its own code point.
    const std::string text = std::string(254, 'm') + "\xc3\xa9";
    EXPECT_EQ(console_printf("%s", text.c_str()), -1);
    // The 255th byte is 0xc3, and 0xa9 is cut off. Alone, 0xc3 is shown as U+00C3, which is c3 83
    // when written as UTF-8 again.
    EXPECT_EQ(fw.console_text(), std::string(254, 'm') + "\xc3\x83[Message truncated]\r\n");
}

TEST_F(Console, NoConsoleLosesTheText)
{
    fw.remove_console();
    // The result counts the formatted bytes, 7 for "ERROR: " and 5 for "lost\n", whether or not a
    // console shows them.
    EXPECT_EQ(console_printf(MSG_ERROR "lost\n"), 12);
    EXPECT_EQ(fw.calls(fake::Service::OutputString), 0u);
}

struct batch_case {
    const char *name;
    std::string text;
    std::vector<size_t> units_per_call;
};

// One character can add two units, CR LF or a surrogate pair, so a call goes out once it holds 126
// units or more. 125 letters and LF give 127 units, and "b" starts the next call; 252 LFs are 504
// units, four calls of 126.
const batch_case batch_table[] = {
    {"empty", "", {}},
    {"short", "abc", {3}},
    {"200_bytes", std::string(200, 'a'), {126, 74}},
    {"126_bytes", std::string(126, 'a'), {126}},
    {"127_bytes", std::string(127, 'a'), {126, 1}},
    {"lf_at_125", std::string(125, 'a') + "\n" + "b", {127, 1}},
    {"pair_at_125", std::string(125, 'a') + "\xf0\x9f\x98\x80", {127}},
    {"252_lf", std::string(252, '\n'), {126, 126, 126, 126}},
};

void PrintTo(const batch_case &c, std::ostream *os)
{
    *os << c.name;
}

class ConsoleBatches : public Console, public ::testing::WithParamInterface<batch_case> {};

TEST_P(ConsoleBatches, CallsCarryAtMost127Units)
{
    const batch_case &c = GetParam();
    console_puts(c.text.c_str());
    std::vector<size_t> sizes;
    for (const std::u16string &call : fw.console_calls())
        sizes.push_back(call.size());
    // Comparing the whole vector also fixes the number of calls: no empty call may follow a text
    // of exactly 126 units.
    EXPECT_EQ(sizes, c.units_per_call);
}

INSTANTIATE_TEST_SUITE_P(Texts, ConsoleBatches, ::testing::ValuesIn(batch_table),
                         [](const auto &info) { return std::string(info.param.name); });

struct decode_case {
    const char *bytes;
    std::u16string units;
};

// Where the bytes form no valid sequence, each shows as the code point of its own value. That
// covers overlong forms (c0 80), surrogates (ed a0 80 would be U+D800), values past U+10FFFF (f4
// 90 80 80 would be 0x110000) and sequences cut short. Some literals are split because a hex
// escape would swallow a following "a".
const decode_case decode_table[] = {
    {"a\nb", u"a\r\nb"},
    {"\r\n", u"\r\r\n"},
    {"\xc3\xa9", u"\u00e9"},
    {"\xe9x", u"\u00e9x"},
    {"\xc0\x80", u"\u00c0\u0080"},
    {"\xe0\x80\x80", u"\u00e0\u0080\u0080"},
    {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
    {"\xe2\x82\xac", u"\u20ac"},
    {"\xf0\x9f\x98\x80", u"\U0001F600"},
    {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
    {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
    {"\xe2\x82", u"\u00e2\u0082"},
    {"\x80" "a", u"\u0080a"},
    {"\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},
    // Bytes with five or more leading ones lead no sequence.
    {"\xf8\x80", u"\u00f8\u0080"},
    {"\xf8\x80\x80\x80", u"\u00f8\u0080\u0080\u0080"},
    {"\xfc\x80", u"\u00fc\u0080"},
    {"\xfe\x80", u"\u00fe\u0080"},
    {"\xff\x80", u"\u00ff\u0080"},
    // Three continuation bytes after them, as after a four-byte lead: the
    // low bits would give the valid code points 0x40000, 0xFFFFF and
    // 0x100000, so only the lead byte's own form refuses them.
    {"\xf9\x80\x80\x80", u"\u00f9\u0080\u0080\u0080"},
    {"\xfb\xbf\xbf\xbf", u"\u00fb\u00bf\u00bf\u00bf"},
    {"\xfc\x80\x80\x80", u"\u00fc\u0080\u0080\u0080"},
    {"\xc3" "a\xa9", u"\u00c3a\u00a9"},
};

void PrintTo(const decode_case &c, std::ostream *os)
{
    *os << ::testing::PrintToString(std::string(c.bytes));
}

class ConsoleDecoding : public Console, public ::testing::WithParamInterface<decode_case> {};

TEST_P(ConsoleDecoding, Utf8BecomesUtf16)
{
    console_puts(GetParam().bytes);
    EXPECT_EQ(fw.console_units(), GetParam().units);
}

INSTANTIATE_TEST_SUITE_P(Sequences, ConsoleDecoding, ::testing::ValuesIn(decode_table));

} // namespace
