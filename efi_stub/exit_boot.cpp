// Leaving boot services with the final memory map recorded for the kernel,
// and the runtime virtual map built from that map.
//
// Between the final GetMemoryMap and ExitBootServices nothing may change
// the map, so nothing is allocated there: the runtime-map buffer exists
// beforehand, the record has room for a grown map, and the callback only
// edits the tree in place.
#include <libfdt.h>

#include "boot/libc.h"
#include "boot/stack_guard.h"
#include "boot/bytes.h"
#include "efi_stub/stub.h"

namespace {

constexpr uint64_t virtual_base = 0x20000000;
constexpr uint64_t large_granule = 0x200000;
constexpr uint64_t small_granule = 0x10000;

// The four placeholders of /chosen, rewritten in place.
bool write_map_properties(void *tree, const memory_map_record *map)
{
    const int node = fdt_path_offset(tree, "/chosen");
    if (node < 0)
        return false;

    uint8_t start[8], size[4], desc_size[4], desc_ver[4];
    put_be32(start, 0);
    put_be32(start + 4, uint32_t(uintptr_t(map)) + sizeof(memory_map_record));
    put_be32(size, map->map_size);
    put_be32(desc_size, map->desc_size);
    put_be32(desc_ver, map->desc_ver);
    return fdt_setprop_inplace(tree, node, "vexal,uefi-mmap-start", start, sizeof start) == 0 &&
           fdt_setprop_inplace(tree, node, "vexal,uefi-mmap-size", size, sizeof size) == 0 &&
           fdt_setprop_inplace(tree, node, "vexal,uefi-mmap-desc-size", desc_size, sizeof desc_size) == 0 &&
           fdt_setprop_inplace(tree, node, "vexal,uefi-mmap-desc-ver", desc_ver, sizeof desc_ver) == 0;
}

} // namespace

extern "C" {

// The buffer is as large as the whole map at this probe, no more.
EFI_STATUS alloc_runtime_map_buffer(uint8_t **buffer, uint32_t *desc_size, uint32_t *desc_ver, uint32_t *capacity)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    UINTN size = 0, key;
    if (bs->GetMemoryMap(&size, nullptr, &key, desc_size, desc_ver) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    const EFI_STATUS status = bs->AllocatePool(EfiLoaderData, size, reinterpret_cast<void **>(buffer));
    if (status == EFI_SUCCESS)
        *capacity = size;
    return status;
}

EFI_STATUS exit_boot_services_with_map(EFI_HANDLE handle, void *context, exit_boot_callback callback)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;

    if (opt_disable_pci_dma)
        disable_pci_bus_mastering();

    memory_map_record *map;
    EFI_STATUS status = fetch_memory_map(&map, 1);
    if (status != EFI_SUCCESS)
        return status;

    status = callback(map, context);
    if (status != EFI_SUCCESS) {
        bs->InstallConfigurationTable(&BOOT_MEMORY_MAP_TABLE_GUID, nullptr);
        bs->FreePool(map);
        return status;
    }

    status = bs->ExitBootServices(handle, map->map_key);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The key went stale: read the map again into the same record, without
    // allocating, and try once more. From here on only GetMemoryMap and
    // ExitBootServices may be called.
    map->map_size = map->capacity;
    status = bs->GetMemoryMap(&map->map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(MEMORY_MAP_DESCRIPTORS(map)),
                              &map->map_key, &map->desc_size, &map->desc_ver);
    if (status != EFI_SUCCESS)
        return status;
    status = callback(map, context);
    if (status != EFI_SUCCESS)
        return status;
    return bs->ExitBootServices(handle, map->map_key);
}

EFI_STATUS on_final_memory_map(memory_map_record *map, void *context)
{
    exit_boot_context *ctx = static_cast<exit_boot_context *>(context);

    ctx->final_map = map;
    if (!build_runtime_virtual_map(MEMORY_MAP_DESCRIPTORS(map), map->map_size, map->desc_size, ctx->runtime_map,
                                   ctx->runtime_capacity, &ctx->runtime_count))
        return EFI_LOAD_ERROR;

    stack_guard_attach();
    const bool written = write_map_properties(ctx->new_tree, map);
    stack_guard_detach();
    return written ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

int build_runtime_virtual_map(uint8_t *descriptors, uint32_t map_size, uint32_t desc_size, uint8_t *buffer,
                              uint32_t capacity, uint32_t *count)
{
    uint64_t v = virtual_base;
    uint32_t copied = 0;
    int complete = 1;

    *count = 0;
    for (uint32_t offset = 0; desc_size != 0 && offset + desc_size <= map_size; offset += desc_size) {
        EFI_MEMORY_DESCRIPTOR *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(descriptors + offset);
        if (!(d->Attribute & EFI_MEMORY_RUNTIME))
            continue;
        d->VirtualStart = d->PhysicalStart;
        if (opt_novamap)
            continue;

        const uint64_t p = d->PhysicalStart;
        const uint64_t b = p & ~uint64_t(small_granule - 1);
        const uint64_t s = (d->NumberOfPages << EFI_PAGE_SHIFT) + (p - b);
        const uint64_t g = ((p & (large_granule - 1)) == 0 && s >= large_granule) ? large_granule : small_granule;
        v = ((v - 1) | (g - 1)) + 1;
        d->VirtualStart = v + (p - b);
        v += s;

        // The buffer holds the map as it was at its probe; should the
        // runtime regions have multiplied since, the map is incomplete.
        if (copied + desc_size > capacity) {
            complete = 0;
            continue;
        }
        memcpy(buffer + copied, d, desc_size);
        copied += desc_size;
        *count += 1;
    }
    return complete;
}

} // extern "C"
