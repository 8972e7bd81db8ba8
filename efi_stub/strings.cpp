// String and number helpers on NUL-terminated byte strings, and the byte
// classification they share with the option parser. No state, no firmware
// calls; 64-bit work is done in 32-bit halves where the compiler would
// otherwise call a run-time helper.
#include "boot/libc.h"
#include "efi_stub/stub.h"

namespace {

// Parses numbers out of text on top of two small 64-bit helpers and the character table. parse_ull
// is the core: it settles the base, gathers digits and reports where it stopped. The signed, list
// and memory-size parsers call it and go on from that stop position. Values too large wrap and are
// not reported, so a caller learns of bad input just from the end pointer or return code.
bool is_digit_or_hex_letter(unsigned char c)
{
    return (character_class_table[c] & (CC_DIGIT | CC_HEX_LETTER)) != 0;
}

// Setting bit 0x20 folds 'X' (0x58) onto 'x' (0x78); no other byte lands there.
bool is_x(unsigned char c)
{
    return (c | 0x20) == 'x';
}

// v * m + add, modulo 2^64.
uint64_t multiply_add(uint64_t v, uint32_t m, uint32_t add)
{
    // Cannot overflow: the largest 32-bit product plus the largest 32-bit addend still fits in 64
    // bits.
    const uint64_t low = static_cast<uint64_t>(static_cast<uint32_t>(v)) * m + add;
    // The upper half of low is the carry. Bits beyond 64 drop out in the 32-bit wrap.
    const uint32_t high = static_cast<uint32_t>(v >> 32) * m + static_cast<uint32_t>(low >> 32);
    return (static_cast<uint64_t>(high) << 32) | static_cast<uint32_t>(low);
}

// v << s for s from 1 to 63, bits shifted out lost.
uint64_t shift_left(uint64_t v, uint32_t s)
{
    uint32_t lo = static_cast<uint32_t>(v);
    uint32_t hi = static_cast<uint32_t>(v >> 32);
    // A 32-bit value must not be shifted by 32 or more, hence two cases. For s = 40 the low half
    // moves up by 8 into the high half. The other case needs s of at least 1, or 32 - s would be
    // 32.
    if (s >= 32) {
        hi = lo << (s - 32);
        lo = 0;
    } else {
        hi = (hi << s) | (lo >> (32 - s));
        lo <<= s;
    }
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

} // namespace

extern "C" {

// ISO 8859-1 by byte value: CC_UPPER, CC_LOWER, CC_DIGIT, CC_CONTROL,
// CC_PUNCT, CC_SPACE, CC_HEX_LETTER, CC_HARD_SPACE.
const uint8_t character_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08, // 0-15
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, // 16-31
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, // 32-47
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, // 48-63
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, // 64-79
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10, // 80-95
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, // 96-111
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08, // 112-127
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 128-143
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 144-159
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, // 160-175
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, // 176-191
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, // 192-207
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02, // 208-223
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, // 224-239
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, // 240-255
};

char *strstr(const char *haystack, const char *needle)
{
    const size_t n = strlen(needle);

    if (n == 0)
        return const_cast<char *>(haystack);
    // remaining counts the bytes left, so memcmp does not read past the haystack's end.
    for (size_t remaining = strlen(haystack); remaining >= n; remaining--, haystack++) {
        if (memcmp(haystack, needle, n) == 0)
            return const_cast<char *>(haystack);
    }
    return nullptr;
}

// Bytes compare as unsigned, so 0x80 and above sort after ASCII. The result is exactly -1, 0 or 1.
int strncmp(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if (x != y)
            return x > y ? 1 : -1;
        if (x == 0)
            return 0;
    }
    return 0;
}

uint64_t parse_ull(const char *s, const char **end, uint32_t base)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);

    if (base == 0) {
        if (p[0] != '0') {
            // The prefix counts when a hex digit follows: "0x1F" is 31, while "0xg" is read as
            // octal 0 and stops at the x.
            base = 10;
        } else if (is_x(p[1]) && is_digit_or_hex_letter(p[2])) {
            p += 2;
            base = 16;
        } else {
            base = 8;
        }
    } else if (base == 16 && p[0] == '0' && is_x(p[1])) {
        p += 2;
    }

    uint64_t value = 0;
    for (;; p++) {
        const unsigned char c = *p;
        if (!is_digit_or_hex_letter(c))
            break;
        // Letters fold to lower case, then 'a' (0x61) less 0x57 gives 10 and 'f' gives 15.
        const uint32_t digit = (c <= '9') ? c - '0' : (c | 0x20u) - 0x57;
        // Ends the number at a digit too big for the base: "08" in octal yields 0 and stops at the
        // 8.
        if (digit >= base)
            break;
        value = multiply_add(value, base, digit);
    }
    if (end != nullptr)
        *end = reinterpret_cast<const char *>(p);
    return value;
}

// Keeps the low 32 bits. The minus is applied in unsigned arithmetic, where wrapping is defined,
// so "-2147483648" comes out right.
int32_t parse_long(const char *s, const char **end, uint32_t base)
{
    if (s[0] == '-')
        return static_cast<int32_t>(0u - static_cast<uint32_t>(parse_ull(s + 1, end, base)));
    return static_cast<int32_t>(static_cast<uint32_t>(parse_ull(s, end, base)));
}

// Returns 0 for no number, 1 for a number with no separator after it, 2 when a comma followed and
// was consumed, and 3 when a '-' follows. On 3 the cursor stays on the '-', which the caller must
// step over.
int next_int_in_list(const char **cursor, int32_t *result)
{
    const char *s = *cursor;
    bool negative = false;

    if (s == nullptr || *s == 0)
        return 0;
    if (*s == '-') {
        s++;
        negative = true;
    }
    uint32_t value = static_cast<uint32_t>(parse_ull(s, cursor, 0));
    if (negative)
        value = 0u - value;
    if (result != nullptr)
        *result = static_cast<int32_t>(value);
    // No digits were consumed. By now *result has already been set to 0.
    if (*cursor == s)
        return 0;
    if (**cursor == ',') {
        (*cursor)++;
        return 2;
    }
    if (**cursor == '-')
        return 3;
    return 1;
}

// ints[0] receives the count and values start at ints[1]: "1,3-5" with nints 8 gives 4, 1, 3, 4,
// 5. With nints 0 it just counts, using ints[0] as scratch. Returns where parsing stopped.
const char *parse_int_list(const char *s, int32_t nints, int32_t *ints)
{
    const char *cursor = s;
    // The count is kept in 64 bits: one range adds up to 2^32 - 1, which
    // would wrap a 32-bit count below the room and send the next slot far
    // outside ints. The list's length bounds the number of ranges.
    const int64_t room_end = nints;
    // The next slot to fill, so the count at the end is i - 1.
    int64_t i = 1;

    while (nints == 0 || i < room_end) {
        int32_t *slot = nints != 0 ? ints + i : ints;
        const int r = next_int_in_list(&cursor, slot);
        if (r == 0)
            break;
        if (r == 3) {
            cursor++;
            // The cursor stays on b: the next round reads it as an element.
            const int32_t b = parse_long(cursor, nullptr, 0);
            const int32_t a = *slot;
            // Slots left from here on; 0 when counting, so the loop below then writes nothing.
            const int64_t room = nints != 0 ? room_end - i : 0;
            int64_t stored = 0;
            for (int32_t v = a; v < b && stored < room; v++)
                slot[stored++] = v;
            // A descending range ends the list, and its first number is not counted: "5-3" gives
            // 0.
            if (b < a)
                break;
            // Adds the range without b, which the next round counts: 3-5 adds 2 here and 1 there.
            i += int64_t(b) - int64_t(a);
            continue;
        }
        i++;
        if (r == 1)
            break;
    }
    // A count beyond what an int32_t holds is reported as the largest one.
    ints[0] = i - 1 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(i - 1);
    return cursor;
}

uint64_t parse_memory_size(const char *s, const char **end)
{
    const char *stop;
    uint64_t value = parse_ull(s, &stop, 0);
    uint32_t shift = 0;

    // The 0x20 bit accepts either case. An 'e' reaches this switch after decimal digits, but
    // "0x1e" has already consumed it as a digit and is 30.
    switch (*stop | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
    default: break;
    }
    if (shift != 0) {
        // "64K" gives 65536. Bits above 64 are lost, so "16E" gives 0.
        value = shift_left(value, shift);
        stop++;
    }
    if (end != nullptr)
        *end = stop;
    return value;
}

} // extern "C"
