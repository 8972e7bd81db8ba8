// Hooks that the compiler's run time and libfdt expect of their host.
#include "boot/decompress.h"

extern "C" {

// libfdt is built with the stack protector. Its guard word lives in the
// image's initialised data; see boot/stack_guard.h for how the code that runs
// before the GOT fix-up reaches it.
uint32_t __stack_chk_guard = 0x000a0dffu;

[[noreturn]] void __stack_chk_fail(void)
{
    halt_with_message("stack-protector: corrupted stack detected");
}

// libgcc's division routines call these when asked to divide by zero.
[[noreturn]] void __aeabi_idiv0(void)
{
    report_division_by_zero();
}

[[noreturn]] void __aeabi_ldiv0(void)
{
    report_division_by_zero();
}

} // extern "C"
