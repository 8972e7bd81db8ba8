// What the image's halt and text output do in the host tests: the text is
// recorded, and the endless loop becomes a jump back into the test.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <string>

namespace seams {

extern std::string emitted;
extern std::jmp_buf *halt_target;

// Room for the payload that run_decompressor reads between payload_start and
// payload_end: the stream, then whatever follows it.
constexpr size_t payload_capacity = 1 << 20;
uint8_t *payload();

} // namespace seams

// Runs `body`; true when it ended in halt_with_message.
#define VX_HALTS(body)                              \
    ([&]() -> bool {                                \
        std::jmp_buf vx_jb;                         \
        seams::halt_target = &vx_jb;                \
        if (setjmp(vx_jb) == 0) {                   \
            body;                                   \
            seams::halt_target = nullptr;           \
            return false;                           \
        }                                           \
        seams::halt_target = nullptr;               \
        return true;                                \
    }())
