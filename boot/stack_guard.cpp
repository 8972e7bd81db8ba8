#include "boot/stack_guard.h"

#include <stdint.h>

#pragma GCC visibility push(hidden)
extern "C" {
extern uint32_t __stack_chk_guard;
extern uint32_t image_got_start[];
extern uint32_t image_got_end[];
extern const uint8_t image_start[];
}
#pragma GCC visibility pop

namespace {

// Everything here is reached relative to the program counter: the image is
// linked at 0, so the run-time address of image_start is the load offset.
void retarget_guard_slot(bool attach)
{
    const uint32_t here = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&__stack_chk_guard));
    const uint32_t link = here - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image_start));
    const uint32_t from = attach ? link : here;
    const uint32_t to = attach ? here : link;

    for (uint32_t *slot = image_got_start; slot != image_got_end; slot++) {
        if (*slot == from) {
            *slot = to;
            return;
        }
    }
}

} // namespace

extern "C" void stack_guard_attach(void)
{
    retarget_guard_slot(true);
}

extern "C" void stack_guard_detach(void)
{
    retarget_guard_slot(false);
}
