// The CRC32 slice tables in xz_crc32_table (2,048 words, 8 KiB), for checks
// that take eight bytes a step. Slice k maps a byte to the CRC of that byte
// followed by k zero bytes; slice 0 is the plain byte-wise table and fills
// the first 256 words. Every slice maps 0 to 0, so two slices can share one
// base word: one of them ascends from it, the other descends below it. That
// lets the assembler pass reach all eight slices from five base registers.
//
// Plain macros: the assembler pass includes this header too.
#pragma once

#define XZ_CRC32_TABLE_WORDS 2048

// Base word of each slice, and whether it runs down from its base.
#define XZ_CRC32_BASE_0 0      /* ascending */
#define XZ_CRC32_BASE_12 511   /* slice 1 descends, slice 2 ascends */
#define XZ_CRC32_BASE_34 1022  /* slice 3 descends, slice 4 ascends */
#define XZ_CRC32_BASE_56 1533  /* slice 5 descends, slice 6 ascends */
#define XZ_CRC32_BASE_7 1789   /* ascending */

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

namespace xz_crc {

// Word index of slice k's entry for byte b.
constexpr uint32_t slice_index(unsigned k, uint32_t b)
{
    switch (k) {
    case 0: return XZ_CRC32_BASE_0 + b;
    case 1: return XZ_CRC32_BASE_12 - b;
    case 2: return XZ_CRC32_BASE_12 + b;
    case 3: return XZ_CRC32_BASE_34 - b;
    case 4: return XZ_CRC32_BASE_34 + b;
    case 5: return XZ_CRC32_BASE_56 - b;
    case 6: return XZ_CRC32_BASE_56 + b;
    default: return XZ_CRC32_BASE_7 + b;
    }
}

static_assert(slice_index(0, 255) < slice_index(1, 255) && slice_index(2, 255) < slice_index(3, 255) &&
                  slice_index(4, 255) < slice_index(5, 255) && slice_index(6, 255) < slice_index(7, 0) &&
                  slice_index(7, 255) < XZ_CRC32_TABLE_WORDS,
              "the slices overlap only in their shared zero words");

inline uint32_t load_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t byte_step(const uint32_t *t, uint32_t crc, uint8_t byte)
{
    return t[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

// The inverted CRC after four more bytes, given as the word w (low byte
// first), from the inverted CRC c.
inline uint32_t word_step(const uint32_t *t, uint32_t c, uint32_t w)
{
    c ^= w;
    return t[slice_index(3, c & 0xFF)] ^ t[slice_index(2, (c >> 8) & 0xFF)] ^
           t[slice_index(1, (c >> 16) & 0xFF)] ^ t[slice_index(0, c >> 24)];
}

// The same after eight bytes, the words w0 then w1.
inline uint32_t pair_step(const uint32_t *t, uint32_t c, uint32_t w0, uint32_t w1)
{
    c ^= w0;
    return t[slice_index(7, c & 0xFF)] ^ t[slice_index(6, (c >> 8) & 0xFF)] ^
           t[slice_index(5, (c >> 16) & 0xFF)] ^ t[slice_index(4, c >> 24)] ^
           t[slice_index(3, w1 & 0xFF)] ^ t[slice_index(2, (w1 >> 8) & 0xFF)] ^
           t[slice_index(1, (w1 >> 16) & 0xFF)] ^ t[slice_index(0, w1 >> 24)];
}

} // namespace xz_crc
#endif
