// Decompression driver, boot heap and halt routine.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Heap and driver state, in BSS; the driver, the heap and the XZ layer reach
// them through the GOT, so they are valid only after the fix-up.
extern uint32_t heap_start;
extern uint32_t heap_end;
extern uint32_t heap_alloc_ptr;
extern uint32_t heap_alloc_count;
extern uint32_t output_start;
extern uint32_t machine_type;

typedef void (*error_routine)(const char *message);

int run_decompressor(uint32_t output, uint32_t heap_start_addr, uint32_t heap_end_addr,
                     uint32_t machine);
int decompress_xz_image(const uint8_t *input, int length, uint8_t *output, error_routine error);

[[noreturn]] void halt_with_message(const char *message);
[[noreturn]] void report_division_by_zero(void);
[[noreturn]] void report_buffer_overflow(const char *name);
void emit_text(const char *text);

#ifdef VX_HOST_TEST
// Seams for the host tests: where the characters go, and what stands in for
// the endless loop (a test unwinds from it).
void vx_host_putc(char c);
[[noreturn]] void vx_host_halted(void);
#endif

#ifdef __cplusplus
}
#endif
