// The image's string routines, checked against their contracts and, over a
// sweep of lengths and offsets, against the host C library.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vx_names.h"

namespace {

TEST(MemoryRoutines, ZeroLengthTouchesNothing)
{
    // An address one past a 0-byte block: ASan reports any access through it.
    std::vector<unsigned char> none(1);
    unsigned char *p = none.data() + 1;
    EXPECT_EQ(vx_memcpy(p, p, 0), p);
    // Source and destination differ here, so a shortcut for equal pointers cannot be what makes
    // this call pass.
    EXPECT_EQ(vx_memmove(p, none.data(), 0), p);
    EXPECT_EQ(vx_memset(p, 0xff, 0), p);
    EXPECT_EQ(vx_memcmp(p, p, 0), 0);
    // With no bytes to look at, even a search for 0 has to come back empty.
    EXPECT_EQ(vx_memchr(p, 0, 0), nullptr);
    EXPECT_EQ(vx_strnlen(reinterpret_cast<const char *>(p), 0), 0u);
}

TEST(MemoryRoutines, CopyAndSetMatchLibcOverLengthsAndAlignments)
{
    std::vector<unsigned char> src(96);
    // The step 37 is odd, so all 96 source bytes differ and a copy that starts at the wrong source
    // byte shows up.
    for (size_t i = 0; i < src.size(); i++)
        src[i] = static_cast<unsigned char>(i * 37 + 11);
    for (size_t off = 0; off < 8; off++) {
        for (size_t n = 0; n <= 40; n++) {
            // Offset 7 plus length 40 ends at byte 47 of 64, which leaves 0xaa bytes behind every
            // written range. Comparing the whole blocks therefore also catches writes before or
            // after the range.
            std::vector<unsigned char> a(64, 0xaa), b(64, 0xaa);
            vx_memcpy(a.data() + off, src.data() + 3, n);
            std::memcpy(b.data() + off, src.data() + 3, n);
            ASSERT_EQ(a, b) << "memcpy off " << off << " n " << n;
            // The fill value is converted to an unsigned char, so 0x141 must store 0x41, which the
            // libc call is given directly.
            vx_memset(a.data() + off, 0x141, n);
            std::memset(b.data() + off, 0x41, n);
            ASSERT_EQ(a, b) << "memset off " << off << " n " << n;
        }
    }
}

TEST(MemoryRoutines, MemmoveHandlesOverlapInBothDirections)
{
    // Negative shifts move the bytes down and positive ones up. Lengths up to the shift's size do
    // not overlap, longer ones do. The extremes stay inside the 48 bytes: 12 - 5 = 7 at the bottom
    // and 12 + 8 + 24 = 44 at the top.
    for (int shift : {-5, -1, 1, 3, 8}) {
        for (size_t n = 0; n <= 24; n++) {
            std::vector<unsigned char> a(48), b(48);
            for (size_t i = 0; i < a.size(); i++)
                a[i] = b[i] = static_cast<unsigned char>(i + 1);
            unsigned char *src = a.data() + 12;
            // The snapshot has to be taken before the move, which may overwrite part of the
            // source. Copying it into b gives the expected block without any overlap.
            std::vector<unsigned char> through(src, src + n);
            EXPECT_EQ(vx_memmove(src + shift, src, n), src + shift);
            std::copy(through.begin(), through.end(), b.data() + 12 + shift);
            ASSERT_EQ(a, b) << "shift " << shift << " n " << n;
        }
    }
}

TEST(MemoryRoutines, MemmoveOntoItselfReturnsDest)
{
    unsigned char a[4] = {1, 2, 3, 4};
    EXPECT_EQ(vx_memmove(a, a, 4), a);
    EXPECT_EQ(a[3], 4);
}

TEST(MemoryRoutines, MemcpyCopiesAscending)
{
    // An overlapping copy downwards is only right if bytes go in ascending order.
    unsigned char a[20];
    for (int i = 0; i < 20; i++)
        a[i] = static_cast<unsigned char>(i);
    // Going downwards from the end, a[18] would take 19 first and each lower byte would then copy
    // that same 19.
    vx_memcpy(a, a + 1, 19);
    for (int i = 0; i < 19; i++)
        EXPECT_EQ(a[i], i + 1);
}

struct cmp_case {
    const char *a;
    const char *b;
    size_t n;
    // The exact difference of the first unequal bytes, which is stricter than the C standard: it
    // promises only the sign.
    int memcmp_result;
};

class Memcmp : public ::testing::TestWithParam<cmp_case> {};

TEST_P(Memcmp, ReturnsTheByteDifference)
{
    const cmp_case &c = GetParam();
    EXPECT_EQ(vx_memcmp(c.a, c.b, c.n), c.memcmp_result);
}

INSTANTIATE_TEST_SUITE_P(Cases, Memcmp, ::testing::Values(
    cmp_case{"a\x80", "a\x01", 2, 127},  // 0x80 is 128, not -128
    cmp_case{"a\x01", "a\x80", 2, -127},
    cmp_case{"\xff", "\x00", 1, 255},
    cmp_case{"abc", "abd", 2, 0},        // the difference lies past n
    cmp_case{"abc", "abd", 3, -1}));

struct strcmp_case {
    const char *a;
    const char *b;
    int result;
};

class Strcmp : public ::testing::TestWithParam<strcmp_case> {};

TEST_P(Strcmp, ReturnsTheByteDifference)
{
    const strcmp_case &c = GetParam();
    EXPECT_EQ(vx_strcmp(c.a, c.b), c.result);
}

// Bytes compare as unsigned here too: 0xe9 against 'e' is 233 - 101 = 132, where signed chars
// would give -23 - 101 = -124. The shorter string loses through its NUL, as in 0 - 97 for the
// empty string against "a".
INSTANTIATE_TEST_SUITE_P(Cases, Strcmp, ::testing::Values(
    strcmp_case{"b", "a", 1},
    strcmp_case{"a", "c", -2},
    strcmp_case{"", "a", -97},
    strcmp_case{"same", "same", 0},
    strcmp_case{"ab", "a", 'b'},
    strcmp_case{"\xe9", "e", 0xe9 - 'e'}));

TEST(StringRoutines, StrcmpReadsNothingAfterTheNul)
{
    // Both strings end at index 1 with the rest of each block unreadable.
    std::vector<char> a{'x', '\0'}, b{'x', '\0'};
    EXPECT_EQ(vx_strcmp(a.data(), b.data()), 0);
}

TEST(StringRoutines, Lengths)
{
    EXPECT_EQ(vx_strlen(""), 0u);
    EXPECT_EQ(vx_strlen("abc"), 3u);
    EXPECT_EQ(vx_strnlen("abc", 2), 2u);
    EXPECT_EQ(vx_strnlen("abc", 10), 3u);
    // strnlen stops at maxlen without reading further: no NUL in the block.
    std::vector<char> unterminated{'a', 'b', 'c'};
    EXPECT_EQ(vx_strnlen(unterminated.data(), 3), 3u);
}

TEST(StringRoutines, Searches)
{
    const char *s = "abca";
    EXPECT_EQ(vx_strchr(s, 'a'), s);
    EXPECT_EQ(vx_strchr(s, 0x161), s);  // only the low byte counts
    EXPECT_EQ(vx_strchr(s, 'c'), s + 2);
    // The terminating NUL belongs to the searched string, so looking for 0 gives the address of
    // the end, not null.
    EXPECT_EQ(vx_strchr(s, 0), s + 4);
    EXPECT_EQ(vx_strchr(s, 'z'), nullptr);
    EXPECT_EQ(vx_strrchr(s, 'a'), s + 3);
    EXPECT_EQ(vx_strrchr(s, 0), s + 4);
    EXPECT_EQ(vx_strrchr(s, 0x162), s + 1);
    EXPECT_EQ(vx_strrchr(s, 'z'), nullptr);

    const unsigned char m[] = {1, 0x80, 3, 0x80};
    EXPECT_EQ(vx_memchr(m, 0x80, 4), m + 1);
    EXPECT_EQ(vx_memchr(m, 0x180, 4), m + 1);
    EXPECT_EQ(vx_memchr(m, -128, 4), m + 1);
    // The 3 stands at index 2, just past the two bytes that may be searched.
    EXPECT_EQ(vx_memchr(m, 3, 2), nullptr);
}

} // namespace
