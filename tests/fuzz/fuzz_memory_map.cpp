// The walks over a final memory map: build_runtime_virtual_map against a
// reference written from its definition, and on_final_memory_map, which
// also writes the map's shape into a tree's placeholders. Input domain:
// byte 0 gives desc_size (40 to 96, a multiple of 8), byte 1 the room of
// the runtime-map buffer in descriptors, byte 2 opt_novamap; the rest are
// the descriptors, map_size their whole number times desc_size. Map and
// buffer are exactly sized: a read or write outside them is a sanitizer
// report.
#include <libfdt.h>

#include "fuzz_common.h"

namespace {

uint64_t le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}
void put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// Physical start at 8, virtual start at 16, pages at 24, attribute at 32.
struct Result {
    std::vector<uint8_t> map, copy;
    uint32_t count;
    bool fit;
};

Result reference(std::vector<uint8_t> map, uint32_t stride, uint32_t capacity, bool novamap)
{
    Result r{{}, {}, 0, true};
    uint64_t v = 0x20000000;
    for (uint64_t off = 0; off < map.size(); off += stride) {
        uint8_t *d = &map[off];
        if (!(le64(d + 32) >> 63))
            continue;
        const uint64_t p = le64(d + 8), n = le64(d + 24);
        put_le64(d + 16, p);
        if (novamap)
            continue;
        const uint64_t b = p & ~uint64_t(0xFFFF), s = n * 4096 + (p - b);
        const uint64_t g = ((p & 0x1FFFFF) == 0 && s >= 0x200000) ? 0x200000 : 0x10000;
        v = ((v - 1) | (g - 1)) + 1;
        put_le64(d + 16, v + (p - b));
        v += s;
        if (r.copy.size() + stride > capacity) {
            r.fit = false;
            continue;
        }
        r.copy.insert(r.copy.end(), d, d + stride);
        r.count++;
    }
    r.map = map;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint32_t stride = 40 + 8 * (data[0] % 8);
    const uint32_t room = data[1] % 16;
    const bool novamap = data[2] & 1;
    const size_t count = (size - 3) / stride;
    const std::vector<uint8_t> input(data + 3, data + 3 + count * stride);

    opt_novamap = novamap;
    std::unique_ptr<uint8_t[]> map(new uint8_t[input.size() + 1]);
    std::copy(input.begin(), input.end(), map.get());
    const uint32_t capacity = room * stride;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity + 1]);
    uint32_t got_count = 0xDEAD;
    const int fit = build_runtime_virtual_map(map.get(), uint32_t(input.size()), stride, buffer.get(), capacity,
                                              &got_count);
    const Result want = reference(input, stride, capacity, novamap);
    FUZZ_CHECK(std::equal(want.map.begin(), want.map.end(), map.get()), "the map's virtual starts differ");
    FUZZ_CHECK((fit != 0) == want.fit, "fit %d, reference %d", fit, int(want.fit));
    if (want.fit) {
        FUZZ_CHECK(got_count == want.count, "count %u, reference %u", got_count, want.count);
        FUZZ_CHECK(std::equal(want.copy.begin(), want.copy.end(), buffer.get()), "the copy differs");
    }

    // The callback on the same map in its record, with a tree that holds
    // the placeholders.
    std::vector<uint8_t> record(sizeof(memory_map_record) + input.size());
    auto *rec = reinterpret_cast<memory_map_record *>(record.data());
    *rec = {uint32_t(input.size()), stride, 1, 0, uint32_t(input.size()), 0};
    std::copy(input.begin(), input.end(), record.begin() + sizeof(memory_map_record));
    static std::vector<uint64_t> tree_storage(512);
    void *tree = tree_storage.data();
    fdt_create_empty_tree(tree, 4096);
    const int chosen = fdt_add_subnode(tree, 0, "chosen");
    const uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    fdt_setprop(tree, chosen, "vexal,uefi-mmap-start", ones, 8);
    fdt_setprop(tree, chosen, "vexal,uefi-mmap-size", ones, 4);
    fdt_setprop(tree, chosen, "vexal,uefi-mmap-desc-size", ones, 4);
    fdt_setprop(tree, chosen, "vexal,uefi-mmap-desc-ver", ones, 4);
    exit_boot_context ctx = {nullptr, buffer.get(), 0, tree, capacity};
    const EFI_STATUS status = on_final_memory_map(rec, &ctx);
    if (status == EFI_SUCCESS && want.fit) {
        FUZZ_CHECK(ctx.runtime_count == want.count, "callback count %u, reference %u", ctx.runtime_count, want.count);
        int len;
        const auto *size_prop = static_cast<const uint8_t *>(fdt_getprop(tree, chosen, "vexal,uefi-mmap-size", &len));
        FUZZ_CHECK(size_prop && len == 4 &&
                       (uint32_t(size_prop[0]) << 24 | size_prop[1] << 16 | size_prop[2] << 8 | size_prop[3]) ==
                           input.size(),
                   "map size property");
    }
    opt_novamap = 0;
    return 0;
}
