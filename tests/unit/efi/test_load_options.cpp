// The load options as the command line: counting, the cut at the last
// unquoted blank, surrogates, and the measurement of the raw bytes.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "stub_test.h"

namespace {

std::vector<uint8_t> bytes_of(const std::u16string &units)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(units.data());
    return std::vector<uint8_t>(p, p + units.size() * 2);
}

std::u16string letters(size_t n)
{
    std::u16string s;
    for (size_t i = 0; i < n; i++)
        s += static_cast<char16_t>(u'a' + i % 26);
    return s;
}

std::string ascii(const std::u16string &s)
{
    return std::string(s.begin(), s.end());
}

void put32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 0; i < 4; i++)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// The event the firmware must receive for the load options, byte by byte.
std::vector<uint8_t> load_options_event()
{
    std::vector<uint8_t> e;
    put32(e, 52);                        // Size
    put32(e, 14);                        // HeaderSize
    e.push_back(1), e.push_back(0);      // HeaderVersion
    put32(e, 9);                         // PCRIndex
    put32(e, 6);                         // EV_EVENT_TAG
    put32(e, 0x8F3B22ED);                // taggedEventID
    put32(e, 26);                        // taggedEventDataSize
    const char data[] = "LOADED_IMAGE::LoadOptions";
    e.insert(e.end(), data, data + sizeof(data));
    return e;
}

std::string cut_message(int n)
{
    return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(n) + " bytes\r\n";
}

class LoadOptions : public StubTest {
protected:
    // Converts and keeps what came back; the line is freed at the end.
    void convert(fake::LoadedImage &image)
    {
        size = 0xdeadbeef;
        line = convert_load_options(&image.protocol, &size);
    }

    void TearDown() override
    {
        if (line != nullptr)
            fw.table()->BootServices->FreePool(line);
        StubTest::TearDown();
    }

    char *line = nullptr;
    uint32_t size = 0;
};

struct conversion_case {
    const char *name;
    std::vector<uint8_t> options;
    std::string line;
    uint32_t size;
    std::string printed;
};

const conversion_case conversion_table[] = {
    {"none", {}, "", 1, ""},
    {"one_byte", {'a'}, "", 1, ""},
    {"odd_last_byte", {'a', 0, 'b', 0, 'c'}, "ab", 3, ""},
    {"stops_at_lf", bytes_of(u"abc\ndef"), "abc", 4, ""},
    {"stops_at_nul", bytes_of(std::u16string(u"abc\0def", 7)), "abc", 4, ""},
    {"first_unit_nul", bytes_of(std::u16string(u"\0abc", 4)), "", 1, ""},
    {"quotes_and_cr_stay", bytes_of(u"a=\"b c\"\rd"), "a=\"b c\"\rd", 10, ""},
    {"1023_letters", bytes_of(letters(1023)), ascii(letters(1023)), 1024, ""},
    {"1024_letters", bytes_of(letters(1024)), "", 1, cut_message(0)},
    {"cut_at_the_last_blank", bytes_of(letters(1000) + u" " + letters(100)), ascii(letters(1000)), 1001,
     cut_message(1000)},
    {"cut_at_a_cr", bytes_of(letters(1000) + u"\r" + letters(100)), ascii(letters(1000)), 1001,
     cut_message(1000)},
    {"tab_then_space", bytes_of(letters(10) + u"\t" + letters(900) + u" " + letters(200)),
     ascii(letters(10) + u"\t" + letters(900)), 912, cut_message(911)},
    {"quoted_blank_is_no_cut", bytes_of(u"x=\"a b\"" + letters(1100)), "", 1, cut_message(0)},
    {"nbsp_is_no_cut", bytes_of(letters(1000) + u"\u00a0" + letters(100)), "", 1, cut_message(0)},
    {"cut_after_multibyte", bytes_of(std::u16string(510, u'\u00e9') + u" abcd"),
     [] {
         std::string s;
         for (int i = 0; i < 510; i++)
             s += "\xc3\xa9";
         return s;
     }(),
     1021, cut_message(1020)},
    // A pair counts four: reaching 1024 with it cuts, ending at 1023 does not.
    {"pair_reaching_1024", bytes_of(letters(1009) + u" " + letters(10) + u"\U0001F600"),
     ascii(letters(1009)), 1010, cut_message(1009)},
    {"pair_ending_at_1023", bytes_of(letters(1019) + u"\U0001F600"),
     ascii(letters(1019)) + "\xf0\x9f\x98\x80", 1024, ""},
    {"two_bytes", bytes_of(u"\u00e9"), "\xc3\xa9", 3, ""},
    {"three_bytes", bytes_of(u"\u20ac"), "\xe2\x82\xac", 4, ""},
    {"pair", bytes_of(u"\U0001F600"), "\xf0\x9f\x98\x80", 5, ""},
    {"lone_low", bytes_of(u"\xdc00"), "\xef\xbf\xbd", 4, ""},
    {"high_as_last_unit", bytes_of(u"a\xd83d"), "a", 2, ""},
    // A lone high surrogate that ends the line counts 3 but is not written:
    // the size still counts it.
    {"lone_high_before_nul", bytes_of(std::u16string(u"a\xd83d\0", 3)), "a", 5, ""},
    {"lone_high_before_lf", bytes_of(u"a\xd83d\nb"), "a", 5, ""},
    {"lone_high_inside", bytes_of(u"a\xd83d" u"b"), "a\xef\xbf\xbd" "b", 6, ""},
};

void PrintTo(const conversion_case &c, std::ostream *os)
{
    *os << c.name;
}

class Conversion : public LoadOptions, public ::testing::WithParamInterface<conversion_case> {};

TEST_P(Conversion, LineSizeAndMeasurement)
{
    const conversion_case &c = GetParam();
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    fake::LoadedImage image(c.options);
    convert(image);

    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), c.line);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(fw.console_text(), c.printed);
    // One loader-data block of exactly the size reported: count + 1.
    const std::optional<fake::PoolInfo> block = fw.pool_block(line);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->size, c.size);
    EXPECT_EQ(block->type, static_cast<EFI_MEMORY_TYPE>(EfiLoaderData));
    EXPECT_EQ(fw.pool_blocks(), 1u) << "only the line stays allocated";

    if (c.options.empty()) {
        EXPECT_TRUE(tpm.measurements.empty());
        return;
    }
    // The raw bytes, every one of them, as tagged event row 1 into PCR 9.
    ASSERT_EQ(tpm.measurements.size(), 1u);
    const fake::Measurement &m = tpm.measurements[0];
    EXPECT_EQ(m.flags, 0u);
    EXPECT_EQ(m.data_address, reinterpret_cast<uintptr_t>(image.options.data()));
    EXPECT_EQ(m.data, c.options);
    EXPECT_EQ(m.event, load_options_event());
}

INSTANTIATE_TEST_SUITE_P(Options, Conversion, ::testing::ValuesIn(conversion_table),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LoadOptions, WithoutTpmConvertsInSilence)
{
    fake::LoadedImage image(u"quiet");
    convert(image);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "quiet");
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.calls(fake::Service::LocateProtocol), 1u);
}

TEST_F(LoadOptions, NullOptionsWithASizeMeasureNothing)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    fake::LoadedImage image(u"");
    image.protocol.LoadOptionsSize = 8;
    convert(image);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(size, 1u);
    EXPECT_TRUE(tpm.measurements.empty());
}

struct measure_failure {
    const char *name;
    fake::Service service;
    unsigned nth;
    EFI_STATUS status;
    const char *warning;
};

const measure_failure measure_failures[] = {
    {"event_not_allocated", fake::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
     "EFI stub: WARNING: Failed to measure data for event 1: 0x80000009\r\n"},
    {"hash_refused", fake::Service::HashLogExtendEvent, 1, 0x80000007,
     "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n"},
};

void PrintTo(const measure_failure &c, std::ostream *os)
{
    *os << c.name;
}

class FailedMeasurement : public LoadOptions, public ::testing::WithParamInterface<measure_failure> {};

TEST_P(FailedMeasurement, WarnsAndConvertsAnyway)
{
    const measure_failure &c = GetParam();
    fw.add_tcg2();
    fw.fail_nth(c.service, c.nth, c.status);
    fake::LoadedImage image(u"root=/dev/vda quiet");
    convert(image);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "root=/dev/vda quiet");
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(fw.console_text(), c.warning);
}

INSTANTIATE_TEST_SUITE_P(Rows, FailedMeasurement, ::testing::ValuesIn(measure_failures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LoadOptions, NoMemoryForTheLineIsNullAndSilent)
{
    fw.add_tcg2();
    // The measurement's event is the first pool block, the line the second.
    fw.fail_nth(fake::Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
    fake::LoadedImage image(u"quiet");
    convert(image);
    EXPECT_EQ(line, nullptr);
    EXPECT_EQ(size, 0xdeadbeefu) << "the size is written only with a line";
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.calls(fake::Service::HashLogExtendEvent), 1u);
}

TEST_F(LoadOptions, CutLineIsReportedAtTheStartingLogLevel)
{
    // The conversion runs before "quiet" could be parsed from it.
    fake::LoadedImage image(u"quiet " + letters(1100));
    convert(image);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "quiet");
    EXPECT_EQ(fw.console_text(), cut_message(5));
}

TEST(AdjustLoadOptions, ChangesNothing)
{
    char16_t text[] = u"initrd=a";
    void *options = text;
    uint32_t size = sizeof(text);
    adjust_load_options(&options, &size);
    EXPECT_EQ(options, text);
    EXPECT_EQ(size, sizeof(text));
}

} // namespace
