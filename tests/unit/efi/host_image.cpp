// The image's size word and its extension table's BSS word, which the stub
// reads as constants of the image. Kept apart from the stub's header, which
// declares them const.
#include <cstdint>

#include "host_cpu.h"

extern "C" {
uint8_t inflated_size_word[4];
uint8_t kernel_bss_word[4];
}

namespace fake {

void set_image_kernel(uint32_t decoded_size, uint32_t bss_size)
{
    for (int i = 0; i < 4; i++) {
        inflated_size_word[i] = uint8_t(decoded_size >> (8 * i));
        kernel_bss_word[i] = uint8_t(bss_size >> (8 * i));
    }
}

} // namespace fake
