// What the harnesses share: the stub's names as the host build gives them,
// a check that reports an oracle mismatch as a crash, and the byte classes
// written out from their ranges, independent of the stub's table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "boot/libc.h"
#include "efi_stub/stub.h"

#define FUZZ_CHECK(cond, ...)                                                                                   \
    do {                                                                                                        \
        if (!(cond)) {                                                                                          \
            std::fprintf(stderr, "oracle mismatch at %s:%d: %s\n", __FILE__, __LINE__, #cond);                 \
            std::fprintf(stderr, __VA_ARGS__);                                                                  \
            std::fprintf(stderr, "\n");                                                                         \
            std::abort();                                                                                       \
        }                                                                                                       \
    } while (0)

namespace ref {

// ISO 8859-1 classes by range: whitespace 9-13, 32, 160; digits 48-57;
// hexadecimal letters A-F, a-f.
inline bool is_space(uint8_t c) { return (c >= 9 && c <= 13) || c == 32 || c == 160; }
inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool is_hex_letter(uint8_t c) { return (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A NUL-terminated copy of the input, cut at its first NUL.
inline std::string text_of(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    return s.substr(0, s.find('\0'));
}

} // namespace ref
