// Spans for the fused converter-and-check pass, shared by the host test and
// the target probe (tests/system/xz_pass_probe): freestanding, no library.
//
// The words cycle through every case the branch converter tells apart (a BL
// whose target is below its own position and one above it, the extreme
// fields, and words that only look like a BL), shifted by the seed so that
// each case falls on every word slot of an eight-byte step and on the single
// word after the last step. Bytes after the last whole word are 0xEB, the
// top byte of a BL, which a pass must leave alone.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace pass_cases {

constexpr unsigned num_kinds = 8;

inline uint32_t next(uint32_t &x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

inline uint32_t word(unsigned kind, uint32_t r)
{
    switch (kind % num_kinds) {
    case 0: return 0xEB000000u | (r & 0xF);    // BL to just after the start: borrows
    case 1: return 0xEBFFFFFFu;                // BL, largest field
    case 2: return 0xEB000000u | (r >> 8);     // BL anywhere
    case 3: return 0xEA000000u | (r >> 8);     // B: not converted
    case 4: return 0xFB000000u | (r >> 8);     // BLX (immediate): not converted
    case 5: return 0x00EBEBEBu;                // 0xEB below the top byte
    case 6: return 0xEBEBEBEBu;                // a BL made of 0xEB
    default: return r;                         // anything
    }
}

// Fills buf[0 .. size) for the given seed.
inline void fill(uint8_t *buf, size_t size, uint32_t seed)
{
    uint32_t x = seed * 2654435761u + 12345;
    size_t i = 0;
    for (; size - i >= 4; i += 4) {
        uint32_t w = word(unsigned(i / 4) + seed, next(x));
        buf[i] = uint8_t(w);
        buf[i + 1] = uint8_t(w >> 8);
        buf[i + 2] = uint8_t(w >> 16);
        buf[i + 3] = uint8_t(w >> 24);
    }
    for (; i < size; i++)
        buf[i] = 0xEB;
}

// Block offsets of a span's first byte: the start, a small offset, one at
// which the converted fields wrap past 2^24 words, and the top of the range.
constexpr uint32_t positions[] = {0, 4, 0x3FFFFF8, 0xFFFFFFF8};
constexpr unsigned num_positions = sizeof(positions) / sizeof(positions[0]);

// Lengths: every one up to five steps (so every length mod 8, with and
// without whole steps), and a full span with each remainder mod 8 beside it.
constexpr size_t max_short = 40;
constexpr size_t span = 8192;

} // namespace pass_cases
