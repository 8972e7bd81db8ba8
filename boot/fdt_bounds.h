// Bounded check of a flattened device tree that came from outside (a boot
// loader's r2, a firmware configuration table, a "dtb=" file), made before
// libfdt walks it: libfdt's tag walk does not advance past a property whose
// length wraps its offset, and loops for ever on it.
//
// Runs before the GOT fix-up on both roads: no global data, no libfdt.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// In: tree = the blob (any alignment); limit = bytes that may be read from
// tree (0xFFFFFFFF when only the header's totalsize is known).
// Out: 1 when the tree is well-formed within its totalsize and the limit:
// header of version 17 or later (the last compatible version at most 17,
// totalsize from 40 bytes to below 2 GiB), a reservation map inside
// totalsize and ended by an entry of size 0, structure and strings blocks
// inside totalsize, and a structure block walked tag by tag
// in which every tag advances and lies whole inside the block: one root
// node, nodes balanced, every node name terminated, every property inside
// a node, and an FDT_END after the root. Else 0.
int fdt_tree_is_bounded(const void *tree, uint32_t limit);

#ifdef __cplusplus
}
#endif
