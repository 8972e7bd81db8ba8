// String and number helpers of the stub and the byte classes they share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi_stub/stub.h"

namespace {

TEST(CharacterClasses, WhitespaceAndDigitsAreExactlyTheseBytes)
{
    for (int b = 0; b < 256; b++) {
        const bool space = (b >= 9 && b <= 13) || b == 32 || b == 160;
        EXPECT_EQ((character_class_table[b] & CC_SPACE) != 0, space) << b;
        const bool digit_or_hex = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F') || (b >= 'a' && b <= 'f');
        EXPECT_EQ((character_class_table[b] & (CC_DIGIT | CC_HEX_LETTER)) != 0, digit_or_hex) << b;
        EXPECT_EQ((character_class_table[b] & CC_HARD_SPACE) != 0, b == 32 || b == 160) << b;
    }
    EXPECT_EQ(character_class_table['A'], CC_UPPER | CC_HEX_LETTER);
    EXPECT_EQ(character_class_table[0xDF], CC_LOWER);
    EXPECT_EQ(character_class_table[0xD7], CC_PUNCT);
    EXPECT_EQ(character_class_table[0x7F], CC_CONTROL);
    EXPECT_EQ(character_class_table[0x90], 0);
}

// The whole table, range by range, with the bits written out: 0x01 upper
// case, 0x02 lower case, 0x04 digit, 0x08 control, 0x10 punctuation, 0x20
// whitespace, 0x40 hexadecimal letter, 0x80 hard space.
TEST(CharacterClasses, EveryByteHasTheClassOfItsRange)
{
    const struct {
        int first;
        int last;
        uint8_t bits;
    } ranges[] = {
        {0, 8, 0x08},      {9, 13, 0x28},     {14, 31, 0x08},    {32, 32, 0xA0},    {33, 47, 0x10},
        {48, 57, 0x04},    {58, 64, 0x10},    {65, 70, 0x41},    {71, 90, 0x01},    {91, 96, 0x10},
        {97, 102, 0x42},   {103, 122, 0x02},  {123, 126, 0x10},  {127, 127, 0x08},  {128, 159, 0x00},
        {160, 160, 0xA0},  {161, 191, 0x10},  {192, 214, 0x01},  {215, 215, 0x10},  {216, 222, 0x01},
        {223, 246, 0x02},  {247, 247, 0x10},  {248, 255, 0x02},
    };
    int next = 0;
    for (const auto &r : ranges) {
        ASSERT_EQ(r.first, next) << "the ranges must cover every byte once";
        for (int b = r.first; b <= r.last; b++)
            EXPECT_EQ(character_class_table[b], r.bits) << "byte " << b;
        next = r.last + 1;
    }
    EXPECT_EQ(next, 256);
}

struct strstr_case {
    const char *haystack;
    const char *needle;
    int offset; // -1: not found
};

void PrintTo(const strstr_case &c, std::ostream *os)
{
    *os << ::testing::PrintToString(std::string(c.needle)) << " in " << ::testing::PrintToString(std::string(c.haystack));
}

class Strstr : public ::testing::TestWithParam<strstr_case> {};

TEST_P(Strstr, FindsTheLeftmostOccurrence)
{
    const strstr_case &c = GetParam();
    const char *found = strstr(c.haystack, c.needle);
    if (c.offset < 0)
        EXPECT_EQ(found, nullptr);
    else
        EXPECT_EQ(found, c.haystack + c.offset);
}

INSTANTIATE_TEST_SUITE_P(Cases, Strstr,
                         ::testing::Values(strstr_case{"abc", "", 0}, strstr_case{"", "", 0},
                                           strstr_case{"ab", "abc", -1}, strstr_case{"aab", "ab", 1},
                                           strstr_case{"abab", "ab", 0}, strstr_case{"abc", "c", 2},
                                           strstr_case{"", "a", -1}, strstr_case{"dtb=x initrd=y", "initrd=", 6}));

struct strncmp_case {
    const char *a;
    const char *b;
    size_t n;
    int result;
};

void PrintTo(const strncmp_case &c, std::ostream *os)
{
    *os << ::testing::PrintToString(std::string(c.a)) << " vs " << ::testing::PrintToString(std::string(c.b))
        << " over " << c.n;
}

class Strncmp : public ::testing::TestWithParam<strncmp_case> {};

TEST_P(Strncmp, AnswersOnlyTheSign)
{
    const strncmp_case &c = GetParam();
    EXPECT_EQ(strncmp(c.a, c.b, c.n), c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, Strncmp,
                         ::testing::Values(strncmp_case{"abc", "abd", 2, 0}, strncmp_case{"abc", "abd", 3, -1},
                                           strncmp_case{"abd", "abc", 3, 1}, strncmp_case{"az", "ab", 2, 1},
                                           strncmp_case{"\x80", "\x7f", 1, 1}, strncmp_case{"ab", "ab", 3, 0},
                                           strncmp_case{"ab", "ab", 100, 0}, strncmp_case{"a", "ab", 2, -1},
                                           strncmp_case{"x", "y", 0, 0}));

struct ull_case {
    const char *text;
    uint32_t base;
    uint64_t value;
    size_t used;
};

void PrintTo(const ull_case &c, std::ostream *os)
{
    *os << ::testing::PrintToString(std::string(c.text)) << " base " << c.base;
}

class ParseUll : public ::testing::TestWithParam<ull_case> {};

TEST_P(ParseUll, ValueAndEnd)
{
    const ull_case &c = GetParam();
    const char *end = nullptr;
    EXPECT_EQ(parse_ull(c.text, &end, c.base), c.value);
    EXPECT_EQ(end, c.text + c.used);
    EXPECT_EQ(parse_ull(c.text, nullptr, c.base), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUll,
    ::testing::Values(ull_case{"0x1f", 0, 31, 4}, ull_case{"0X1F", 0, 31, 4}, ull_case{"0xg", 0, 0, 1},
                      ull_case{"0x", 0, 0, 1}, ull_case{"017", 0, 15, 3}, ull_case{"19", 0, 19, 2},
                      ull_case{"08", 0, 0, 1}, ull_case{"0xg", 16, 0, 2}, ull_case{"FF", 16, 255, 2},
                      ull_case{"12abc", 10, 12, 2}, ull_case{"", 10, 0, 0}, ull_case{" 1", 10, 0, 0},
                      ull_case{"-1", 10, 0, 0}, ull_case{"1F", 10, 1, 1}, ull_case{"zz", 36, 0, 0},
                      ull_case{"777", 8, 511, 3}, ull_case{"18446744073709551615", 10, ~0ull, 20},
                      ull_case{"18446744073709551616", 10, 0, 20},
                      ull_case{"fedcba9876543210ff", 16, 0xdcba9876543210ffull, 18}));

TEST(ParseLong, SignAndThirtyTwoBits)
{
    EXPECT_EQ(parse_long("-5", nullptr, 0), -5);
    EXPECT_EQ(parse_long("--5", nullptr, 0), 0);
    EXPECT_EQ(parse_long("-0x10", nullptr, 0), -16);
    EXPECT_EQ(parse_long("4294967295", nullptr, 10), -1);
    EXPECT_EQ(parse_long("0x100000002", nullptr, 0), 2);
}

TEST(NextIntInList, WalksElementsAndRanges)
{
    const char *list = "1,2-4,x";
    const char *cursor = list;
    int32_t v = 0;
    EXPECT_EQ(next_int_in_list(&cursor, &v), 2);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(next_int_in_list(&cursor, &v), 3);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(*cursor, '-');
    cursor++;
    EXPECT_EQ(next_int_in_list(&cursor, &v), 2);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(next_int_in_list(&cursor, nullptr), 0);
    EXPECT_EQ(*cursor, 'x');

    cursor = "-7";
    EXPECT_EQ(next_int_in_list(&cursor, &v), 1);
    EXPECT_EQ(v, -7);
    EXPECT_EQ(next_int_in_list(&cursor, &v), 0) << "at the end of the list";
    cursor = "-x";
    EXPECT_EQ(next_int_in_list(&cursor, &v), 0);
    EXPECT_EQ(*cursor, 'x') << "the cursor stands after the '-'";
    const char *none = nullptr;
    EXPECT_EQ(next_int_in_list(&none, &v), 0);
}

struct int_list_case {
    const char *text;
    int32_t nints;
    std::vector<int32_t> ints; // ints[0] the count, then the stored values
    size_t stopped_at;
};

void PrintTo(const int_list_case &c, std::ostream *os)
{
    *os << ::testing::PrintToString(std::string(c.text)) << " nints " << c.nints;
}

class ParseIntList : public ::testing::TestWithParam<int_list_case> {};

TEST_P(ParseIntList, CountsAndStores)
{
    const int_list_case &c = GetParam();
    std::vector<int32_t> ints(c.nints == 0 ? 1 : c.nints, 0x5a5a5a5a);
    const char *stop = parse_int_list(c.text, c.nints, ints.data());
    EXPECT_EQ(stop, c.text + c.stopped_at);
    ASSERT_LE(c.ints.size(), ints.size());
    for (size_t i = 0; i < c.ints.size(); i++)
        EXPECT_EQ(ints[i], c.ints[i]) << "ints[" << i << "]";
    for (size_t i = c.ints.size(); i < ints.size(); i++)
        EXPECT_EQ(ints[i], 0x5a5a5a5a) << "ints[" << i << "] written";
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseIntList,
                         ::testing::Values(int_list_case{"1,3-5,9", 10, {5, 1, 3, 4, 5, 9}, 7},
                                           int_list_case{"1-10", 4, {9, 1, 2, 3}, 2},
                                           int_list_case{"1-10", 0, {10}, 4},
                                           int_list_case{"1,3-5,9", 0, {5}, 7},
                                           int_list_case{"5-3", 10, {0, 5}, 2},
                                           int_list_case{"", 10, {0}, 0},
                                           int_list_case{"7,x", 10, {1, 7, 0}, 2},
                                           int_list_case{"-3--1", 10, {3, -3, -2, -1}, 5},
                                           int_list_case{"1,2,3,4,5", 3, {2, 1, 2}, 4}));

// Ranges whose length does not fit a 32-bit count: the count saturates, and
// no value lands outside the room (the fixture's ints has exactly nints).
INSTANTIATE_TEST_SUITE_P(
    HugeRanges, ParseIntList,
    ::testing::Values(int_list_case{"-2147483648-0-5", 4, {INT32_MAX, INT32_MIN, INT32_MIN + 1, INT32_MIN + 2}, 12},
                      int_list_case{"0-2147483647,1", 4, {INT32_MAX, 0, 1, 2}, 2},
                      int_list_case{"-2147483648-2147483647", 0, {INT32_MAX}, 22},
                      int_list_case{"0-2147483647,0-2147483647", 0, {INT32_MAX}, 25},
                      int_list_case{"0-2147483645", 0, {2147483646}, 12}));

struct size_case {
    const char *text;
    uint64_t value;
    size_t used;
};

void PrintTo(const size_case &c, std::ostream *os)
{
    *os << ::testing::PrintToString(std::string(c.text));
}

class ParseMemorySize : public ::testing::TestWithParam<size_case> {};

TEST_P(ParseMemorySize, SuffixShifts)
{
    const size_case &c = GetParam();
    const char *end = nullptr;
    EXPECT_EQ(parse_memory_size(c.text, &end), c.value);
    EXPECT_EQ(end, c.text + c.used);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseMemorySize,
                         ::testing::Values(size_case{"4K", 4096, 2}, size_case{"4k", 4096, 2},
                                           size_case{"1m", 1ull << 20, 2}, size_case{"2G", 2ull << 30, 2},
                                           size_case{"3T", 3ull << 40, 2}, size_case{"1p", 1ull << 50, 2},
                                           size_case{"1E", 1ull << 60, 2}, size_case{"17E", 1ull << 60, 3},
                                           size_case{"0x10M", 16ull << 20, 5}, size_case{"0x1E", 30, 4},
                                           size_case{"10Q", 10, 2}, size_case{"12", 12, 2},
                                           size_case{"0x100000001K", 0x40000000400ull, 12}));

} // namespace
