/*
 * Backs the host tests' output and halt hooks: printed characters collect in a string, and a halt
 * jumps back into the running test.
 */
#include "host_seams.h"

#include <cstdio>
#include <cstdlib>

#include "boot/decompress.h"

namespace seams {
std::string emitted;
std::jmp_buf *halt_target;
} // namespace seams

extern "C" {
alignas(8) uint8_t payload_start[seams::payload_capacity];
}
// The offset repeats seams::payload_capacity (1 << 20), so change both together.
asm(".globl payload_end\n.set payload_end, payload_start + 0x100000");

uint8_t *seams::payload()
{
    return payload_start;
}

extern "C" void vx_host_putc(char c)
{
    seams::emitted.push_back(c);
}

extern "C" void vx_host_halted(void)
{
    if (seams::halt_target == nullptr) {
        std::fprintf(stderr, "halt_with_message outside a test: %s\n", seams::emitted.c_str());
        std::abort();
    }
    std::longjmp(*seams::halt_target, 1);
}
