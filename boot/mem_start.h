// Memory-start check of the boot-loader road: confirms or corrects the
// entry code's guess of where RAM starts, from the device tree the boot
// loader passed. Runs before the GOT fix-up and before BSS is cleared, so it
// touches no global data.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// In: guess = start of RAM guessed from the run address (r0); tree = the
// pointer that arrived in r2 (device tree, boot tags or 0) (r1).
// Out: start of RAM: the guess, or the lowest usable bank base rounded up to
// 2 MiB when no bank contains the guess or a usable range is imposed.
uint32_t check_mem_start(uint32_t guess, const void *tree);

// First cell of the root node's property `name`; 1 when the root, the
// property or a whole first cell is missing.
uint32_t dt_root_cells(const void *tree, const char *name);

// One (count <= 1) or two (count > 1, high first) big-endian cells at any
// alignment, as a 64-bit value.
uint64_t dt_read_cells(const void *cells, uint32_t count);

#ifdef __cplusplus
}
#endif
