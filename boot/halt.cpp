// The halt routine and the decompressor's text output. They reach no global
// data, so they work at any point of either road, before the GOT fix-up too.
#include "boot/decompress.h"

extern "C" {

// The image has no output device: each character is read and dropped.
static inline void put_char(char c)
{
#ifdef VX_HOST_TEST
    vx_host_putc(c);
#else
    asm volatile("" : : "r"(c));
#endif
}

void emit_text(const char *text)
{
    for (; *text != '\0'; text++)
        put_char(*text);
}

void halt_with_message(const char *message)
{
    emit_text("\n\n");
    emit_text(message);
    emit_text("\n\n -- System halted");
#ifdef VX_HOST_TEST
    vx_host_halted();
#else
    for (;;)
        asm volatile("1: b 1b");
#endif
}

void report_division_by_zero(void)
{
    halt_with_message("Attempting division by 0!");
}

void report_buffer_overflow(const char *)
{
    halt_with_message("detected buffer overflow");
}

} // extern "C"
