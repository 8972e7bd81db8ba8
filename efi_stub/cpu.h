// The processor registers the EFI stub reads (it never writes one): CPSR,
// SCTLR, HSCTLR and ID_MMFR0. On the host the tests stand in for them.
#pragma once

#include <stdint.h>

#ifdef VX_HOST_TEST

#pragma GCC visibility push(hidden)
extern "C" {
uint32_t cpu_read_cpsr(void);
uint32_t cpu_read_sctlr(void);
uint32_t cpu_read_hsctlr(void);
uint32_t cpu_read_id_mmfr0(void);
}
#pragma GCC visibility pop

#else

static inline uint32_t cpu_read_cpsr(void)
{
    uint32_t v;
    asm volatile("mrs %0, cpsr" : "=r"(v));
    return v;
}

// SCTLR (0, c1, c0, 0)
static inline uint32_t cpu_read_sctlr(void)
{
    uint32_t v;
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
    return v;
}

// HSCTLR (4, c1, c0, 0); read only in HYP mode.
static inline uint32_t cpu_read_hsctlr(void)
{
    uint32_t v;
    asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(v));
    return v;
}

// ID_MMFR0 (0, c0, c1, 4)
static inline uint32_t cpu_read_id_mmfr0(void)
{
    uint32_t v;
    asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(v));
    return v;
}

#endif

#define CPSR_MODE_MASK 0x1fu
#define CPSR_MODE_HYP 0x1au
