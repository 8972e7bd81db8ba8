// parse_ull as its definition gives it, for the harnesses' references:
// base 0 chooses 16 after "0x" and a hexadecimal digit, 8 after any other
// leading "0", else 10; digits and A-F/a-f below the base, modulo 2^64.
#pragma once

#include "fuzz_common.h"

namespace ref {

inline bool is_x(uint8_t c) { return (c | 0x20) == 'x'; }

inline uint64_t parse_ull(const std::string &s, size_t at, size_t *end, uint32_t base)
{
    auto byte = [&](size_t i) -> uint8_t { return i < s.size() ? uint8_t(s[i]) : 0; };
    size_t p = at;
    if (base == 0) {
        if (byte(p) != '0')
            base = 10;
        else if (is_x(byte(p + 1)) && (is_digit(byte(p + 2)) || is_hex_letter(byte(p + 2)))) {
            p += 2;
            base = 16;
        } else
            base = 8;
    } else if (base == 16 && byte(p) == '0' && is_x(byte(p + 1))) {
        p += 2;
    }
    uint64_t v = 0;
    for (;; p++) {
        const uint8_t c = byte(p);
        uint32_t digit;
        if (is_digit(c))
            digit = c - '0';
        else if (is_hex_letter(c))
            digit = (c | 0x20) - 'a' + 10;
        else
            break;
        if (digit >= base)
            break;
        v = v * base + digit;
    }
    *end = p;
    return v;
}

} // namespace ref
