// Memory-start check. The entry code guesses the start of RAM from its own
// address; a device tree can confirm that guess (a memory bank contains it)
// or correct it (the lowest usable bank, rounded up to 2 MiB). Every problem
// with the tree falls back to the guess.
//
// This runs before the GOT fix-up and before BSS is cleared, on the small
// boot stack: no global data, no tables of addresses, only locals. The
// string literals are reached PC-relatively.
#include "boot/mem_start.h"

#include "boot/bytes.h"
#include "boot/fdt_bounds.h"
#include "boot/libc.h"
#include <libfdt.h>

namespace {

constexpr uint32_t fdt_magic = 0xD00DFEED;
constexpr uint32_t no_bank = 0xFFFFFFFF;
constexpr uint32_t start_align_mask = 0x1FFFFF; // 2 MiB

// A malformed tree may leave a cell unaligned.
inline uint32_t cell_at(const uint8_t *cells, uint32_t index)
{
    return get_be32(cells + index * 4);
}

inline uint64_t read_cells(const uint8_t *cells, uint32_t count)
{
    if (count > 1)
        return (uint64_t(cell_at(cells, 0)) << 32) | cell_at(cells, 1);
    return cell_at(cells, 0);
}

inline uint32_t root_cells(const void *tree, const char *name)
{
    int root = fdt_path_offset(tree, "/");
    if (root < 0)
        return 1;
    int len;
    const void *prop = fdt_getprop(tree, root, name, &len);
    if (prop == nullptr || len < 4)
        return 1;
    return cell_at(static_cast<const uint8_t *>(prop), 0);
}

} // namespace

extern "C" {

uint32_t dt_root_cells(const void *tree, const char *name)
{
    return root_cells(tree, name);
}

uint64_t dt_read_cells(const void *cells, uint32_t count)
{
    return read_cells(static_cast<const uint8_t *>(cells), count);
}

uint32_t check_mem_start(uint32_t guess, const void *tree)
{
    // A boot-tag list or nothing at all: only the guess to go on.
    if (tree == nullptr || cell_at(static_cast<const uint8_t *>(tree), 0) != fdt_magic)
        return guess;
    // libfdt would walk a malformed structure block for ever; only the
    // header's totalsize bounds a tree from a boot loader.
    if (!fdt_tree_is_bounded(tree, 0xFFFFFFFF))
        return guess;

    const uint32_t ac = root_cells(tree, "#address-cells");
    const uint32_t sc = root_cells(tree, "#size-cells");
    // Only 32-bit bases and at most 64-bit sizes can be read. An entry with
    // no address cell or no size cell has no sound reading either (and with
    // neither, the walk would not advance), so that tree is unusable too.
    if (ac == 0 || ac > 2 || sc == 0 || sc > 2)
        return guess;
    const uint32_t n = ac + sc; // cells per entry, 2 to 4

    // An imposed usable range overrides the guess: every bank is clipped to it.
    bool have_range = false;
    uint32_t range_base = 0;
    uint64_t range_end = 0;
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen >= 0) {
        int len;
        const uint8_t *range = static_cast<const uint8_t *>(
            fdt_getprop(tree, chosen, "vexal,usable-memory-range", &len));
        if (range != nullptr && len >= int(4 * n)) {
            uint64_t size = read_cells(range + 4 * ac, sc);
            if (size == 0)
                return guess;
            if (ac == 2 && cell_at(range, 0) != 0)
                return guess; // above 4 GiB: nothing this image can use
            range_base = cell_at(range, ac - 1);
            range_end = range_base + size;
            have_range = true;
        }
    }

    uint32_t lowest = no_bank;
    for (int node = fdt_next_node(tree, -1, nullptr); node >= 0;
         node = fdt_next_node(tree, node, nullptr)) {
        const char *type = static_cast<const char *>(fdt_getprop(tree, node, "device_type", nullptr));
        if (type == nullptr || strcmp(type, "memory") != 0)
            continue;

        // A usable-memory list replaces "reg" even when it is too short.
        int len;
        const uint8_t *entry = static_cast<const uint8_t *>(fdt_getprop(tree, node, "vexal,usable-memory", &len));
        if (entry == nullptr)
            entry = static_cast<const uint8_t *>(fdt_getprop(tree, node, "reg", &len));
        if (entry == nullptr || len < 0)
            continue;

        // Whole entries only: a partial one at the end is never read.
        for (uint32_t left = uint32_t(len >> 2); left >= n; left -= n, entry += 4 * n) {
            uint64_t size = read_cells(entry + 4 * ac, sc);
            if (size == 0)
                continue;
            if (ac == 2 && cell_at(entry, 0) != 0)
                continue; // above 4 GiB
            uint32_t base = cell_at(entry, ac - 1);
            uint64_t end = base + size;
            if (have_range) {
                if (base < range_base)
                    base = range_base;
                if (end > range_end)
                    end = range_end;
                if (base >= end)
                    continue;
            } else if (base <= guess && guess < end) {
                return guess;
            }
            if (base < lowest)
                lowest = base;
        }
    }

    if (lowest == no_bank)
        return guess;
    return ((lowest - 1) | start_align_mask) + 1;
}

} // extern "C"
