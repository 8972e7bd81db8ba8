// A device tree read back into nodes and properties by the harnesses' own
// walk, written from the devicetree standard's flattened format:
// header fields, a structure block of tags (BEGIN_NODE with its name,
// END_NODE, PROP with length and name offset, NOP, END), 4-byte padding,
// and property names in the strings block. `parse` accepts only a tree
// that a bounded reader can walk: blocks inside totalsize, a reservation
// map ended by an entry of size 0, every tag whole
// inside the structure block, one balanced root, FDT_END after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ref {

struct FdtProp {
    std::optional<std::string> name; // none: its name offset reaches no string
    size_t value;                    // offset of the value in the blob
    uint32_t length;
};

struct FdtNode {
    unsigned depth; // root 0
    std::string name;
    std::vector<FdtProp> props; // those before its first subnode
};

struct FdtTree {
    std::vector<FdtNode> nodes; // document order
    bool root_at_start;         // the block's first tag is the root's BEGIN_NODE
};

inline uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

inline std::optional<FdtTree> parse_fdt(const uint8_t *t, size_t available)
{
    if (available < 8 || be32(t) != 0xD00DFEED)
        return std::nullopt;
    const uint64_t total = be32(t + 4);
    if (total < 40 || total > available || total >= 0x80000000u)
        return std::nullopt;
    const uint64_t off_struct = be32(t + 8), off_strings = be32(t + 12), off_rsv = be32(t + 16);
    const uint32_t version = be32(t + 20), last_comp = be32(t + 24);
    const uint64_t size_strings = be32(t + 32);
    if (version < 16 || last_comp > 17)
        return std::nullopt;
    const uint64_t size_struct = version >= 17 ? be32(t + 36) : total - std::min(total, off_struct);
    auto inside = [&](uint64_t off, uint64_t sz) { return off >= 40 && off + sz <= total; };
    if (!inside(off_rsv, 0) || !inside(off_strings, size_strings) || !inside(off_struct, size_struct))
        return std::nullopt;
    // The reservation map: 16-byte entries (address, size) up to one of
    // size 0, all inside totalsize.
    for (uint64_t e = off_rsv;; e += 16) {
        if (e + 16 > total)
            return std::nullopt;
        if (be32(t + e + 8) == 0 && be32(t + e + 12) == 0)
            break;
    }

    // Property names as libfdt's string lookup bounds them: inside the
    // strings block from version 17, else up to totalsize.
    const uint64_t strings_end = version >= 17 ? off_strings + size_strings : total;
    auto name_at = [&](uint32_t nameoff) -> std::optional<std::string> {
        if (nameoff >= 0x80000000u)
            return std::nullopt;
        if (version >= 17 && nameoff >= size_strings)
            return std::nullopt;
        std::string s;
        for (uint64_t p = off_strings + nameoff; p < strings_end; p++) {
            if (t[p] == 0)
                return s;
            s.push_back(char(t[p]));
        }
        return std::nullopt;
    };

    FdtTree tree{{}, false};
    const uint8_t *s = t + off_struct;
    uint64_t at = 0;
    int depth = 0;
    bool seen_root = false, props_open = false;
    for (bool first = true;; first = false) {
        if (at + 4 > size_struct)
            return std::nullopt;
        const uint32_t tag = be32(s + at);
        at += 4;
        if (tag == 1) {
            if (seen_root && depth == 0)
                return std::nullopt;
            std::string name;
            while (at < size_struct && s[at] != 0)
                name.push_back(char(s[at++]));
            if (at >= size_struct)
                return std::nullopt;
            at = (at + 1 + 3) & ~uint64_t(3);
            if (at > size_struct)
                return std::nullopt;
            if (first)
                tree.root_at_start = true;
            tree.nodes.push_back({unsigned(depth), name, {}});
            depth++;
            seen_root = true;
            props_open = true;
        } else if (tag == 2) {
            if (depth == 0)
                return std::nullopt;
            depth--;
            props_open = false;
        } else if (tag == 3) {
            if (depth == 0 || at + 8 > size_struct)
                return std::nullopt;
            const uint32_t len = be32(s + at), nameoff = be32(s + at + 4);
            at += 8;
            if (at + len > size_struct)
                return std::nullopt;
            if (props_open)
                tree.nodes.back().props.push_back({name_at(nameoff), size_t(off_struct + at), len});
            at = (at + len + 3) & ~uint64_t(3);
            if (at > size_struct)
                return std::nullopt;
        } else if (tag == 4) {
        } else if (tag == 9) {
            if (!seen_root || depth != 0)
                return std::nullopt;
            return tree;
        } else {
            return std::nullopt;
        }
    }
}

} // namespace ref
