// Bounded check of an outside device tree before libfdt walks it. Every
// length is compared with what is left of its block, never added to an
// offset first, so no sum can wrap; every step moves the walk at least one
// tag forward, so the walk ends within size / 4 steps.
#include "boot/fdt_bounds.h"

#include "boot/bytes.h"

namespace {

constexpr uint32_t fdt_magic = 0xD00DFEED;
constexpr uint32_t header_size = 40;       // version 17 header
constexpr uint32_t size_limit = 0x80000000; // libfdt offsets are int
constexpr uint32_t first_version = 16;      // unit names, no padding rules
constexpr uint32_t sized_struct_version = 17;
constexpr uint32_t last_version = 17;

constexpr uint32_t tag_begin_node = 1;
constexpr uint32_t tag_end_node = 2;
constexpr uint32_t tag_prop = 3;
constexpr uint32_t tag_nop = 4;
constexpr uint32_t tag_end = 9;

// A block [offset, offset + size) inside total bytes, with the header
// before it.
inline bool block_inside(uint32_t offset, uint32_t size, uint32_t total)
{
    return offset >= header_size && offset <= total && size <= total - offset;
}

// The reservation map at offset: whole 16-byte entries inside total bytes,
// ended by one of size 0. libfdt's count of an unended map is an error
// code, which fdt_open_into then takes as the map's length.
bool reservation_map_ends(const uint8_t *t, uint32_t offset, uint32_t total)
{
    constexpr uint32_t entry_size = 16;
    for (; entry_size <= total - offset; offset += entry_size) {
        const uint8_t *size = t + offset + 8;
        if (get_be32(size) == 0 && get_be32(size + 4) == 0)
            return true;
    }
    return false;
}

inline uint32_t tag_align(uint32_t offset)
{
    return (offset + 3) & ~3u;
}

// The structure block of `size` bytes at s: one root node, balanced, every
// tag whole inside the block, ended by FDT_END.
bool struct_block_is_bounded(const uint8_t *s, uint32_t size)
{
    uint32_t offset = 0; // invariant: offset <= size
    uint32_t depth = 0;
    bool seen_root = false;

    for (;;) {
        if (size - offset < 4)
            return false;
        const uint32_t tag = get_be32(s + offset);
        offset += 4;
        switch (tag) {
        case tag_begin_node: {
            if (seen_root && depth == 0)
                return false; // a second root
            uint32_t end = offset;
            while (end < size && s[end] != 0)
                end++;
            if (end == size)
                return false; // name runs off the block
            offset = tag_align(end + 1);
            if (offset > size)
                return false;
            depth++;
            seen_root = true;
            break;
        }
        case tag_end_node:
            if (depth == 0)
                return false;
            depth--;
            break;
        case tag_prop: {
            if (depth == 0 || size - offset < 8)
                return false;
            const uint32_t length = get_be32(s + offset);
            offset += 8; // length, name offset
            if (length > size - offset)
                return false;
            offset = tag_align(offset + length);
            if (offset > size)
                return false;
            break;
        }
        case tag_nop:
            break;
        case tag_end:
            return seen_root && depth == 0;
        default:
            return false;
        }
    }
}

} // namespace

extern "C" int fdt_tree_is_bounded(const void *tree, uint32_t limit)
{
    const uint8_t *t = static_cast<const uint8_t *>(tree);

    if (t == nullptr || limit < 8 || get_be32(t) != fdt_magic)
        return 0;
    // totalsize first: it says whether the rest of the header is there.
    const uint32_t total = get_be32(t + 4);
    if (total < header_size || total > limit || total >= size_limit)
        return 0;
    const uint32_t off_struct = get_be32(t + 8);
    const uint32_t off_strings = get_be32(t + 12);
    const uint32_t off_rsvmap = get_be32(t + 16);
    const uint32_t version = get_be32(t + 20);
    const uint32_t last_comp_version = get_be32(t + 24);
    const uint32_t size_strings = get_be32(t + 32);

    if (version < first_version || last_comp_version > last_version)
        return 0;
    if (off_rsvmap < header_size || off_rsvmap > total || !reservation_map_ends(t, off_rsvmap, total))
        return 0;
    if (!block_inside(off_strings, size_strings, total) || off_struct < header_size || off_struct > total)
        return 0;
    // Before version 17 the header gives no structure-block size: the
    // block may reach the end of the tree.
    const uint32_t size_struct = version >= sized_struct_version ? get_be32(t + 36) : total - off_struct;
    if (!block_inside(off_struct, size_struct, total))
        return 0;
    return struct_block_is_bounded(t + off_struct, size_struct) ? 1 : 0;
}
