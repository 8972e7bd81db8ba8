// The bounded formatter: its table of formats, truncation, UTF-16 input, and
// the division-free decimal output against the host's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "efi_stub/stub.h"

// Here the host's snprintf is the reference; the stub's is called by its
// test name.
#undef snprintf
#undef vsnprintf

namespace {

// One row of the table test. The function pointer works because the macros' lambdas capture
// nothing; the format text is kept beside it only to name the row when a check fails.
struct format_case {
    const char *format;
    size_t size;
    std::string stored; // the bytes before the terminating NUL
    int length;         // the return value; -1: stored.size()
    int (*run)(char *, size_t);
};

// A case is the format and its arguments once, in the call itself.
#define FMT(expected, fmt, ...)                                                                               \
    format_case{fmt, 64, std::string(expected, sizeof(expected) - 1), -1,                                  \
                [](char *b, size_t n) { return vx_snprintf(b, n, fmt, ##__VA_ARGS__); }}
// For rows where truncation makes the return value differ from the stored length: size 4 with
// "abcdef" stores "abc" and returns 6. The expected text is built with sizeof, not as a C string,
// so that "\0b" keeps both of its bytes.
#define FMT_SIZED(size, expected, length, fmt, ...)                                                           \
    format_case{fmt, size, std::string(expected, sizeof(expected) - 1), length,                            \
                [](char *b, size_t n) { return vx_snprintf(b, n, fmt, ##__VA_ARGS__); }}

// These arguments sit at namespace scope so that the captureless lambdas in the table can name
// them.
const char16_t e_acute[] = u"\u00e9";
const char16_t a_e_acute[] = u"a\u00e9";
// A low surrogate with no high one before it. The expected output is U+FFFD, the three bytes ef bf
// bd.
const char16_t lone_low[] = {0xDC00, 0};
const char16_t pair[] = {0xD83D, 0xDE00, 0};
// The high surrogate is followed by 'c' and not by a low one, so without a precision it becomes
// U+FFFD and 'c' still prints. With precision 5 the expected text stops at "ab", even though two
// bytes plus the three of U+FFFD make five.
const char16_t ends_in_high[] = {'a', 'b', 0xD83D, 'c', 0};
// The pair takes four bytes in UTF-8, so the whole text needs precision 6; at 5 the pair is
// dropped entirely and "ab" remains.
const char16_t ab_pair[] = {'a', 'b', 0xD83D, 0xDE00, 0};
// Typed nulls, because a bare nullptr passed through variadic arguments arrives as a void pointer
// and not as the string pointer that %ls or %s reads.
const char16_t *const null_wide = nullptr;
const char *const null_text = nullptr;

// Rules the rows pin down: an unsupported or incomplete conversion ends the output there, so
// "ab%5%cd" gives "ab" and returns 2. Precision on a wide string counts UTF-8 bytes, not
// characters, so "%.1ls" of a two-byte character prints nothing. Number precision applies before
// width: "%5.3d" of 7 becomes "007", then gets two spaces. The hh length wraps the value, 200 to
// -56 and 300 to 44.
const format_case format_table[] = {
    FMT_SIZED(0, "", 3, "abc"),
    FMT_SIZED(4, "abc", 6, "abcdef"),
    FMT("-2147483648", "%d", static_cast<int>(0x80000000u)),
    FMT("-9223372036854775808", "%lld", static_cast<long long>(0x8000000000000000ull)),
    FMT("18446744073709551615", "%llu", ~0ull),
    FMT("0", "%x", 0),
    FMT("", "%.0x", 0),
    FMT("0x0", "%#x", 0),
    FMT("", "%#.0x", 0),
    FMT("0", "%#o", 0),
    FMT("010", "%#o", 8),
    FMT("00010", "%#.5o", 8),
    FMT("00001234", "%p", reinterpret_cast<void *>(0x1234)),
    FMT("0x00001234", "%#p", reinterpret_cast<void *>(0x1234)),
    FMT("00000000", "%p", nullptr),
    FMT("-0042", "%05d", -42),
    FMT("42   ", "%-5d", 42),
    FMT("  007", "%5.3d", 7),
    FMT("+5", "%+d", 5),
    FMT(" 5", "% d", 5),
    FMT("+", "%+.0d", 0),
    FMT("0x0000001f", "%#010x", 0x1f),
    FMT("-56", "%hhd", 200),
    FMT("44", "%hhu", 300),
    FMT("", "%.0hhu", 0),
    FMT("abc", "%.3s", "abcdef"),
    FMT("(null)", "%s", null_text),
    FMT("", "%.5s", null_text),
    FMT("  (null)", "%8s", null_text),
    FMT("   ab", "%05s", "ab"),
    FMT("\xc3\xa9", "%ls", e_acute),
    FMT("", "%.1ls", e_acute),
    FMT("\xe2\x82\xac", "%lc", 0x20AC),
    FMT("\xef\xbf\xbd", "%ls", lone_low),
    FMT_SIZED(3, "a", 3, "%ls", a_e_acute),
    FMT("ab", "ab%"),
    FMT("ab", "ab%5%cd"),
    FMT("ab", "ab%f", 1.0),
    FMT("ab", "ab%n", nullptr),
    FMT("ab", "ab%z"),
    FMT("ab", "ab%L"),
    FMT("ab", "ab%hld", 1),
    // Beyond the list: other conversions, '*', 64-bit arguments among
    // 32-bit ones, characters and wide strings with widths.
    FMT("100%", "%d%%", 100),
    FMT("1F 0X1F 1f", "%X %#X %lx", 0x1f, 0x1f, 0x1fu),
    FMT("1777777777777777777777", "%llo", ~0ull),
    FMT("ffffffffffffffff", "%llx", ~0ull),
    FMT("-1 65535", "%hd %hu", 0xffff, 0xffff),
    FMT("7 -1 9", "%d %lld %d", 7, -1ll, 9),
    FMT("5    |", "%*d|", -5, 5),
    FMT("   5|", "%*d|", 4, 5),
    FMT("abcdef", "%.*s", -1, "abcdef"),
    FMT("ab", "%.*ls", 2, u"abc"),
    FMT("x  |", "%-3c|", 'x'),
    FMT_SIZED(8, "\0b", 2, "%cb", 0),
    FMT("", "%lc", 0),
    FMT("\xf0\x9f\x98\x80", "%ls", pair),
    FMT("(null)", "%ls", null_wide),
    FMT(" \xc3\xa9|", "%3ls|", e_acute),
    FMT("ab", "%.5ls", ends_in_high),
    FMT("ab\xef\xbf\xbd" "c", "%ls", ends_in_high),
    FMT("ab\xf0\x9f\x98\x80", "%.6ls", ab_pair),
    FMT("ab", "%.5ls", ab_pair),
    FMT("+5 -5", "%+ d % +d", 5, -5),
    // Left-align clears zero-pad, in either flag order and from a negative
    // '*' width; a negative '*' precision counts as absent and keeps it,
    // any other precision clears it.
    FMT("-42  ", "%-05d", -42),
    FMT("42   |", "%0-5d|", 42),
    FMT("1f   |", "%-05x|", 0x1f),
    FMT("42   |", "%0*d|", -5, 42),
    FMT("00042", "%05.*d", -1, 42),
    FMT("-0042", "%05.*d", -7, -42),
    FMT("0x001f", "%#06.*x", -1, 0x1f),
    FMT("  042", "%05.*d", 3, 42),
    FMT("   42", "%05.0d", 42),
    // A null string prints whole from precision 6 on, never in part.
    FMT("(null)", "%.6s", null_text),
    FMT("(null)", "%.7s", null_text),
    FMT("  (null)", "%8.6s", null_text),
    FMT("(null)", "%.*s", -1, null_text),
    FMT("(null)", "%.6ls", null_wide),
    FMT("", "%.5ls", null_wide),
    FMT("     |", "%5.5s|", null_text),
};

#undef FMT
#undef FMT_SIZED

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// format_case; without it a failing row is printed as raw bytes.
void PrintTo(const format_case &c, std::ostream *os)
{
    *os << ::testing::PrintToString(std::string(c.format)) << " size " << c.size;
}

class FormatTable : public ::testing::TestWithParam<format_case> {};

TEST_P(FormatTable, StoresAndCounts)
{
    const format_case &c = GetParam();
    // Exactly size bytes on the heap: a store past the end is an ASan error.
    std::vector<char> buffer(c.size + 1, '\x5a');
    // The formatter is told c.size, one less than the vector holds, so buffer[c.size] is a guard
    // byte that must keep its 0x5a.
    const int n = c.run(buffer.data(), c.size);

    EXPECT_EQ(n, c.length < 0 ? static_cast<int>(c.stored.size()) : c.length) << c.format;
    // With size 0 there is no terminator to look for, and buffer[0] is itself the guard byte, so
    // the checks below must not run.
    if (c.size == 0) {
        EXPECT_EQ(buffer[0], '\x5a') << "nothing may be stored with size 0";
        return;
    }
    // The length is passed explicitly so that a stored NUL, as in the "%cb" row, does not end the
    // comparison early.
    EXPECT_EQ(std::string(buffer.data(), c.stored.size()), c.stored) << c.format;
    EXPECT_EQ(buffer[c.stored.size()], '\0') << c.format;
    EXPECT_EQ(buffer[c.size], '\x5a') << c.format << ": stored past the buffer";
}

// Each row becomes a test numbered by its position, so a row inserted in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(Formats, FormatTable, ::testing::ValuesIn(format_table));

TEST(Format, TruncatedUtf8NeverEndsInsideASequence)
{
    // Each multi-byte character is stored whole or not at all.
    const char16_t text[] = u"a\u00e9\u20ac\U0001F600z";
    const std::string whole = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";
    // The characters take 1, 2, 3, 4 and 1 bytes, 11 in all, so size 12 is the first that holds
    // everything and the NUL. At size 9 there is room for 8 bytes, but the four-byte character
    // would end at 10, so 6 are stored. The return value stays 11 throughout.
    for (size_t size = 1; size <= whole.size() + 1; size++) {
        std::vector<char> buffer(size, '\x5a');
        EXPECT_EQ(vx_snprintf(buffer.data(), size, "%ls", text), static_cast<int>(whole.size()));
        const std::string stored(buffer.data());
        ASSERT_LE(stored.size(), size - 1);
        EXPECT_EQ(stored, whole.substr(0, stored.size())) << "size " << size;
        // What was left out does not fit with a byte to spare.
        const size_t boundaries[] = {0, 1, 3, 6, 10, 11};
        EXPECT_NE(std::find(std::begin(boundaries), std::end(boundaries), stored.size()), std::end(boundaries));
    }
}

TEST(Format, DecimalMatchesTheHostOverSixtyFourBits)
{
    std::vector<uint64_t> values = {1, 9, 10, 9999, 10000, 65535, 65536, 0xffffffffull, 0x100000000ull,
                                    0xffff0000ffffull, 0xffffffffffffull, 0x1000000000000ull, ~0ull, ~0ull - 1};
    // The last pass uses 10^18. The step after it gives 10^19, which still fits in 64 bits and
    // ends the loop; a higher bound could let p wrap.
    for (uint64_t p = 1; p <= 1000000000000000000ull; p *= 10) {
        values.push_back(p - 1);
        values.push_back(p);
    }
    // The fixed seed gives the same values on every run, so a mismatch can be reproduced.
    std::mt19937_64 rng(20240601);
    for (int i = 0; i < 20000; i++) {
        const uint64_t v = rng();
        // Shifting by 0 to 63 bits spreads the values over all lengths; unshifted, about 95
        // percent would have 19 or 20 digits.
        values.push_back(v >> (i % 64));
    }
    for (uint64_t v : values) {
        char ours[32], host[32];
        vx_snprintf(ours, sizeof(ours), "%llu", static_cast<unsigned long long>(v));
        std::snprintf(host, sizeof(host), "%llu", static_cast<unsigned long long>(v));
        ASSERT_STREQ(ours, host) << std::hex << v;
    }
}

TEST(Format, TenThousandsQuotientHoldsUpToTheLargestGroup)
{
    for (uint32_t x : {0u, 1u, 9999u, 10000u, 10001u, 99999999u, 1125520955u, 1128869998u}) {
        // Exactly four digits and no NUL, hence the explicit length in the comparison below. The
        // function takes the end of the field and returns the quotient: 10001 stores "0001" and
        // returns 1.
        char digits[4];
        EXPECT_EQ(write_dec4_mod10000(digits + 4, x), x / 10000) << x;
        char want[5];
        std::snprintf(want, sizeof(want), "%04u", x % 10000);
        EXPECT_EQ(std::string(digits, 4), want) << x;
    }
}

// Where the C standard defines the result, the stub agrees with it.
TEST(Format, FlagsWidthsAndPrecisionsAgreeWithTheHost)
{
    const char *const flag_sets[] = {"", "-", "+", " ", "0", "-+", "0 ", "#", "-#", "0#", "-0", "0-", "0-#"};
    const char *const widths[] = {"", "1", "7", "12"};
    const char *const precisions[] = {"", ".0", ".3", ".9"};
    const char conversions[] = {'d', 'u', 'x', 'X', 'o'};
    // Each value is also cast to int for the 32-bit format, so 0x123456789abc is tested there as
    // 0x56789abc. No nonzero value here has 32 zero low bits; one such as 0x100000000 would pass
    // the zero check below and still print as a prefixed zero in the 32-bit comparison.
    const long long values[] = {0, 1, -1, 42, -42, 0x7fffffff, -0x7fffffffll - 1, 0x1234abcd, 0x123456789abcll};

    for (const char *flags : flag_sets) {
        for (const char *width : widths) {
            for (const char *precision : precisions) {
                for (char conversion : conversions) {
                    const bool alternate = std::string(flags).find('#') != std::string::npos;
                    if (alternate && (conversion == 'd' || conversion == 'u'))
                        continue; // undefined in C
                    for (long long v : values) {
                        // C drops the prefix of a zero; this formatter keeps it.
                        if (alternate && v == 0 && (conversion == 'x' || conversion == 'X'))
                            continue;
                        const std::string f32 = std::string("%") + flags + width + precision + conversion;
                        const std::string f64 = std::string("%") + flags + width + precision + "ll" + conversion;
                        // The longest output is 23 characters, the 22 octal digits of a 64-bit -1
                        // plus the leading 0 from '#', so nothing is truncated here.
                        char ours[64], host[64];
                        vx_snprintf(ours, sizeof(ours), f32.c_str(), static_cast<int>(v));
                        std::snprintf(host, sizeof(host), f32.c_str(), static_cast<int>(v));
                        ASSERT_STREQ(ours, host) << f32 << " of " << v;
                        vx_snprintf(ours, sizeof(ours), f64.c_str(), v);
                        std::snprintf(host, sizeof(host), f64.c_str(), v);
                        ASSERT_STREQ(ours, host) << f64 << " of " << v;
                    }
                }
            }
        }
    }
}

} // namespace
