// Deterministic synthetic ARM code for the XZ tests and the benchmark: a mix
// of common instructions, literal words and BL calls into a fixed set of
// function entries (a few of them hot), so that it compresses roughly like a
// kernel and the branch converter has plenty of BL words to turn around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> arm_like_code(size_t size, uint32_t seed)
{
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    auto rnd = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    const uint32_t common[] = {
        0xE92D4010, // push {r4, lr}
        0xE8BD8010, // pop {r4, pc}
        0xE1A00004, // mov r0, r4
        0xE3A00000, // mov r0, #0
        0xE5930000, // ldr r0, [r3]
        0xE5830004, // str r0, [r3, #4]
        0xE12FFF1E, // bx lr
        0xE2800001, // add r0, r0, #1
        0xE3500000, // cmp r0, #0
        0x1AFFFFFA, // bne .-16
        0xE59F3010, // ldr r3, [pc, #16]
        0xE0811002, // add r1, r1, r2
    };
    constexpr size_t num_common = sizeof(common) / sizeof(common[0]);

    std::vector<uint32_t> entries(size / 512 + 64);
    for (uint32_t &e : entries)
        e = size >= 4 ? (rnd() % (size / 4)) * 4 : 0;

    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t r = rnd();
        uint32_t w;
        switch (r % 10) {
        case 0:
        case 1: { // BL, relative to its own address + 8
            uint32_t pick = rnd();
            uint32_t target = entries[(pick & 1) ? pick % 32 : pick % entries.size()];
            w = 0xEB000000u | (((target - uint32_t(i) - 8) >> 2) & 0xFFFFFF);
            break;
        }
        case 2: // literal pool word: an address in the kernel's range
            w = 0xC0008000u + (rnd() % 0x400000) * 4;
            break;
        default: // an instruction, with a varied destination register now and then
            w = common[(r >> 8) % num_common];
            if ((r >> 16) % 4 == 0)
                w ^= ((r >> 20) & 0x7) << 12;
            break;
        }
        out[i] = uint8_t(w);
        out[i + 1] = uint8_t(w >> 8);
        out[i + 2] = uint8_t(w >> 16);
        out[i + 3] = uint8_t(w >> 24);
    }
    for (size_t i = size & ~size_t(3); i < size; i++)
        out[i] = uint8_t(rnd());
    return out;
}
