/*
 * Counts the stub's attach and detach calls; depth returns to zero when they balance, while
 * attaches only grows until reset.
 */
#include "host_guard.h"

#include "boot/stack_guard.h"

namespace {
int depth_now = 0;
int attach_count = 0;
} // namespace

extern "C" void stack_guard_attach(void)
{
    depth_now++;
    attach_count++;
}

extern "C" void stack_guard_detach(void)
{
    depth_now--;
}

namespace host_guard {

int depth() { return depth_now; }
int attaches() { return attach_count; }
void reset()
{
    depth_now = 0;
    attach_count = 0;
}

} // namespace host_guard
