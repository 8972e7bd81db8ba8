// The walks over a memory map. Input domain: byte 0 gives desc_size (40 to
// 96, a multiple of 8); byte 2 bit 1 picks one of two parts.
//
// The final map: build_runtime_virtual_map against a reference written
// from its definition, and on_final_memory_map, which also writes the
// map's shape into a tree's placeholders. Byte 1 is the room of the
// runtime-map buffer in descriptors, byte 2 bit 0 opt_novamap; the rest
// are the descriptors, map_size their whole number times desc_size. Map
// and buffer are exactly sized: a read or write outside them is a
// sanitizer report.
//
// The firmware's map: a map of that descriptor size made on the fake
// firmware from the input (regions in order, conventional ones with host
// memory behind them, some hot-pluggable, some above 4 GiB), read by
// fetch_memory_map and walked by alloc_pages_lowest_above, against a
// first-fit reference; nothing is left allocated.
#include <libfdt.h>

#include "fake_firmware.h"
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

struct Region {
    EFI_MEMORY_TYPE type;
    uint64_t base, pages, attribute;
};

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// First fit in map order, as alloc_pages_lowest_above's definition gives
// it; a block that would not end below 4 GiB is never taken (the firmware
// or the routine refuses it).
std::optional<uint64_t> first_fit(const std::vector<Region> &map, uint32_t size, uint32_t alignment, uint32_t minimum)
{
    size = ((size - 1) | 0xFFF) + 1;
    const uint64_t pages = size / 4096;
    if (alignment < 4096)
        alignment = 4096;
    for (const Region &r : map) {
        if (r.type != EfiConventionalMemory || (r.attribute & 0x100000) || r.pages < pages)
            continue;
        uint64_t start = std::max<uint64_t>(r.base, minimum);
        start = ((start - 1) | (alignment - 1)) + 1;
        if (start + size > r.base + r.pages * 4096)
            continue;
        if (start + size > 0x100000000ull)
            continue;
        return start;
    }
    return std::nullopt;
}

void firmware_map(uint32_t stride, const uint8_t *data, size_t size)
{
    if (size < 12)
        return;
    fake::FakeFirmware fw;
    fw.clear_memory_map();
    fw.set_descriptor_size(stride);
    const uint32_t request = (le32(data) & 0x1FFFFFF) + 1; // callers never ask for 0 bytes
    const uint32_t alignment = 1u << (data[4] % 24);
    const uint32_t minimum = data[5] & 1 ? le32(data + 6) : 0x40000000 + (le32(data + 6) & 0xFFFFFFF);
    std::vector<Region> map;
    uint64_t low = 0x40000000, high = 0x100000000ull;
    for (size_t at = 10; at + 4 <= size && map.size() < 24; at += 4) {
        const uint8_t kind = data[at] % 5;
        const uint64_t pages = (uint64_t(data[at + 1] | data[at + 2] << 8) % 4096) + 1;
        const uint64_t gap = uint64_t(data[at + 3] % 8) * 4096;
        Region r{EfiConventionalMemory, 0, pages, 0xF};
        if (kind == 1)
            r.attribute |= 0x100000; // hot-pluggable
        if (kind == 2)
            r.type = EfiLoaderData;
        if (kind == 3)
            r.type = EfiRuntimeServicesData, r.attribute |= 0x8000000000000000ull;
        uint64_t &cursor = kind == 4 ? high : low;
        r.base = cursor + gap;
        cursor = r.base + pages * 4096;
        if (kind != 4 && cursor > 0x50000000)
            break;
        fw.add_memory(r.type, r.base, r.pages, r.attribute);
        map.push_back(r);
    }
    std::sort(map.begin(), map.end(), [](const Region &a, const Region &b) { return a.base < b.base; });

    memory_map_record *record = nullptr;
    uint32_t out = 0xDEAD;
    if (map.empty()) {
        // The size probe of an empty map succeeds: no map to be had.
        FUZZ_CHECK(fetch_memory_map(&record, 0) == EFI_LOAD_ERROR, "fetch_memory_map of an empty map");
        FUZZ_CHECK(alloc_pages_lowest_above(request, alignment, &out, minimum) == EFI_LOAD_ERROR, "empty map");
        FUZZ_CHECK(fw.leaks().empty(), "left over");
        return;
    }
    FUZZ_CHECK(fetch_memory_map(&record, 0) == EFI_SUCCESS, "fetch_memory_map");
    FUZZ_CHECK(record->desc_size == stride && record->map_size == map.size() * stride, "map of %u bytes by %u",
               record->map_size, record->desc_size);
    for (size_t i = 0; i < map.size(); i++) {
        const uint8_t *d = MEMORY_MAP_DESCRIPTORS(record) + i * stride;
        FUZZ_CHECK(le64(d + 8) == map[i].base && le64(d + 24) == map[i].pages, "descriptor %zu", i);
    }
    system_table->BootServices->FreePool(record);

    const EFI_STATUS status = alloc_pages_lowest_above(request, alignment, &out, minimum);
    const std::optional<uint64_t> want = first_fit(map, request, alignment, minimum);
    if (want) {
        FUZZ_CHECK(status == EFI_SUCCESS && out == *want, "status 0x%x at 0x%x, reference 0x%llx", unsigned(status),
                   out, (unsigned long long)*want);
        free_pages_range(((request - 1) | 0xFFF) + 1, out);
    } else {
        FUZZ_CHECK(status == EFI_NOT_FOUND, "status 0x%x at 0x%x, reference none", unsigned(status), out);
    }
    const std::string leaks = fw.leaks();
    FUZZ_CHECK(leaks.empty(), "left over: %s", leaks.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint32_t stride = 40 + 8 * (data[0] % 8);
    if (data[2] & 2) {
        firmware_map(stride, data + 3, size - 3);
        return 0;
    }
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
