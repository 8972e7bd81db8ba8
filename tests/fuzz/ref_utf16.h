// UTF-16 to UTF-8 as the formatter's %ls gives it, for the references of
// the formatter and of the load-options conversion (which formats the line
// with "%.*ls"): a length pass of whole characters within a precision, then
// the code points of exactly those bytes.
#pragma once

#include <cstdint>
#include <string>

namespace ref {

inline bool high_surrogate(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool low_surrogate(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

inline uint32_t utf8_length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Bytes that the NUL-terminated s takes within the precision: a pair 4, a
// lone surrogate 3 (U+FFFD); a high surrogate whose 3 bytes would fill the
// precision exactly ends the pass.
inline uint32_t utf16_length(const uint16_t *s, uint32_t precision)
{
    uint32_t n = 0;
    for (size_t i = 0; n < precision && s[i] != 0;) {
        uint32_t need = s[i] < 0x80 ? 1 : s[i] < 0x800 ? 2 : 3;
        size_t take = 1;
        if (high_surrogate(s[i])) {
            if (uint64_t(n) + 3 == precision)
                break;
            if (low_surrogate(s[i + 1])) {
                need = 4;
                take = 2;
            }
        }
        if (uint64_t(n) + need > precision)
            break;
        n += need;
        i += take;
    }
    return n;
}

// emit(code point) for the characters of the first n bytes of s.
template <typename Emit> void utf16_each(const uint16_t *s, uint32_t n, Emit emit)
{
    for (size_t i = 0, done = 0; done < n;) {
        uint32_t c = s[i];
        if (high_surrogate(s[i]) && low_surrogate(s[i + 1])) {
            c = 0x10000 + ((uint32_t(s[i]) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i += 2;
        } else {
            if (high_surrogate(s[i]) || low_surrogate(s[i]))
                c = 0xFFFD;
            i++;
        }
        emit(c);
        done += utf8_length(c);
    }
}

inline void append_utf8(std::string &out, uint32_t cp)
{
    const uint32_t k = utf8_length(cp);
    if (k == 1) {
        out.push_back(char(cp));
        return;
    }
    out.push_back(char((k == 2 ? 0xC0 : k == 3 ? 0xE0 : 0xF0) | (cp >> (6 * (k - 1)))));
    for (uint32_t b = 1; b < k; b++)
        out.push_back(char(0x80 | ((cp >> (6 * (k - 1 - b))) & 0x3F)));
}

} // namespace ref
