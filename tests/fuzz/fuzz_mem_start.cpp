// check_mem_start against a reference written from its definition, on the
// harness's own reading of the tree (fdt_model.h). Input domain: any bytes
// with totalsize (bytes 4-7) set to the input's length; the guess is the
// header's boot_cpuid_phys word (bytes 28-31), which nothing else reads.
#include <cstring>

#include "fdt_model.h"
#include "fuzz_common.h"

#include "boot/mem_start.h"

namespace {

using ref::be32;

// libfdt's node-name match for a path component: the whole name, or the
// name before a unit address.
bool name_matches(const std::string &node, const std::string &want)
{
    return node == want || (node.size() > want.size() && node.compare(0, want.size(), want) == 0 &&
                            node[want.size()] == '@');
}

const ref::FdtProp *prop(const ref::FdtNode &n, const char *name)
{
    for (const ref::FdtProp &p : n.props)
        if (p.name && *p.name == name)
            return &p;
    return nullptr;
}

uint64_t cells(const uint8_t *p, uint32_t count)
{
    return count > 1 ? (uint64_t(be32(p)) << 32) | be32(p + 4) : be32(p);
}

// C's strcmp of the bytes at p with "memory".
bool is_memory(const uint8_t *p)
{
    const char *m = "memory";
    for (size_t i = 0;; i++) {
        if (p[i] != uint8_t(m[i]))
            return false;
        if (m[i] == 0)
            return true;
    }
}

uint32_t reference(uint32_t guess, const uint8_t *t, size_t size)
{
    const std::optional<ref::FdtTree> tree = ref::parse_fdt(t, size);
    if (!tree)
        return guess;
    const ref::FdtNode *root = tree->root_at_start ? &tree->nodes[0] : nullptr;
    auto root_cells = [&](const char *name) -> uint32_t {
        const ref::FdtProp *p = root ? prop(*root, name) : nullptr;
        return p && p->length >= 4 ? be32(t + p->value) : 1;
    };
    const uint32_t ac = root_cells("#address-cells"), sc = root_cells("#size-cells");
    // No address or no size cell has no sound reading: the guess, as the
    // implementation chose.
    if (ac == 0 || ac > 2 || sc == 0 || sc > 2)
        return guess;
    const uint32_t n = ac + sc;

    bool have_range = false;
    uint64_t range_base = 0, range_end = 0;
    const ref::FdtNode *chosen = nullptr;
    if (root)
        for (const ref::FdtNode &node : tree->nodes)
            if (node.depth == 1 && name_matches(node.name, "chosen")) {
                chosen = &node;
                break;
            }
    if (chosen) {
        const ref::FdtProp *r = prop(*chosen, "vexal,usable-memory-range");
        if (r && r->length >= 4 * n) {
            const uint8_t *v = t + r->value;
            const uint64_t sz = cells(v + 4 * ac, sc);
            if (sz == 0 || (ac == 2 && be32(v) != 0))
                return guess;
            range_base = be32(v + 4 * (ac - 1));
            range_end = range_base + sz;
            have_range = true;
        }
    }

    uint64_t lowest = 0xFFFFFFFF;
    for (const ref::FdtNode &node : tree->nodes) {
        const ref::FdtProp *type = prop(node, "device_type");
        if (!type || !is_memory(t + type->value))
            continue;
        const ref::FdtProp *banks = prop(node, "vexal,usable-memory");
        if (!banks)
            banks = prop(node, "reg");
        if (!banks)
            continue;
        for (uint32_t e = 0; (e + 1) * n <= banks->length / 4; e++) {
            const uint8_t *entry = t + banks->value + 4 * n * e;
            const uint64_t sz = cells(entry + 4 * ac, sc);
            if (sz == 0 || (ac == 2 && be32(entry) != 0))
                continue;
            uint64_t base = be32(entry + 4 * (ac - 1)), end = base + sz;
            if (have_range) {
                base = std::max(base, range_base);
                end = std::min(end, range_end);
                if (base >= end)
                    continue;
            } else if (base <= guess && guess < end) {
                return guess;
            }
            lowest = std::min(lowest, base);
        }
    }
    if (lowest == 0xFFFFFFFF)
        return guess;
    return uint32_t(((uint32_t(lowest) - 1) | 0x1FFFFF) + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 32)
        return 0;
    // An exact-sized copy: a read past the tree is a sanitizer report.
    std::vector<uint8_t> tree(data, data + size);
    for (int i = 0; i < 4; i++)
        tree[4 + i] = uint8_t(size >> (24 - 8 * i));
    const uint32_t guess = be32(&tree[28]);
    const uint32_t got = check_mem_start(guess, tree.data());
    const uint32_t want = reference(guess, tree.data(), size);
    FUZZ_CHECK(got == want, "guess 0x%08x: check_mem_start 0x%08x, reference 0x%08x", guess, got, want);
    return 0;
}
