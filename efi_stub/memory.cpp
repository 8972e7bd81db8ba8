// The stub's thin layer over the firmware's memory services: the memory map
// in one self-describing record, pages below a limit, page release, a
// first-fit placement over the map, and configuration-table lookup.
//
// Addresses are 32 bits; the firmware's 64-bit addresses go out with their
// upper half zero and come back by their lower half.
#include "boot/libc.h"
#include "efi_stub/stub.h"

namespace {

constexpr uint64_t four_gib = 0x100000000ull;

inline const EFI_MEMORY_DESCRIPTOR *descriptor_at(const memory_map_record *map, uint32_t offset)
{
    return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(
        MEMORY_MAP_DESCRIPTORS(const_cast<memory_map_record *>(map)) + offset);
}

// Tries to place `pages` pages aligned to `alignment` in one descriptor of
// free memory, at or above `minimum`; 0 when it does not fit there.
EFI_PHYSICAL_ADDRESS fitting_start(const EFI_MEMORY_DESCRIPTOR *d, uint32_t size, uint32_t pages,
                                   uint32_t alignment, uint32_t minimum, bool *fits)
{
    *fits = false;
    if (d->Type != EfiConventionalMemory)
        return 0;
    if (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE)
        return 0;
    if (d->NumberOfPages < pages)
        return 0;
    uint64_t start = d->PhysicalStart > minimum ? d->PhysicalStart : uint64_t(minimum);
    start = ((start - 1) | uint64_t(alignment - 1)) + 1;
    const uint64_t end = d->PhysicalStart + (d->NumberOfPages << EFI_PAGE_SHIFT);
    if (start + size > end)
        return 0;
    // The callers take the address as 32 bits: a block that does not end
    // below 4 GiB would come back truncated, so such memory is passed over.
    if (start + size > four_gib)
        return 0;
    *fits = true;
    return start;
}

} // namespace

extern "C" {

EFI_STATUS fetch_memory_map(memory_map_record **out, int install)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    UINTN size = 0, key = 0, desc_size = 0;
    UINT32 desc_ver = 0;

    EFI_STATUS status = bs->GetMemoryMap(&size, nullptr, &key, &desc_size, &desc_ver);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    const uint32_t capacity = size + MEMORY_MAP_SPARE_DESCRIPTORS * desc_size;
    memory_map_record *map;
    status = bs->AllocatePool(install ? EfiACPIReclaimMemory : EfiLoaderData, sizeof(memory_map_record) + capacity,
                              reinterpret_cast<void **>(&map));
    if (status != EFI_SUCCESS)
        return status;

    if (install) {
        status = bs->InstallConfigurationTable(&BOOT_MEMORY_MAP_TABLE_GUID, map);
        if (status != EFI_SUCCESS) {
            bs->FreePool(map);
            return status;
        }
    }

    map->map_size = capacity;
    map->capacity = capacity;
    status = bs->GetMemoryMap(&map->map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(MEMORY_MAP_DESCRIPTORS(map)),
                              &map->map_key, &map->desc_size, &map->desc_ver);
    if (status != EFI_SUCCESS) {
        if (install)
            bs->InstallConfigurationTable(&BOOT_MEMORY_MAP_TABLE_GUID, nullptr);
        bs->FreePool(map);
        return status;
    }
    *out = map;
    return EFI_SUCCESS;
}

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t *out, uint32_t limit)
{
    const uint32_t pages = (size + 4095) >> EFI_PAGE_SHIFT;
    EFI_PHYSICAL_ADDRESS highest = uint32_t(((limit + 1) & ~0xFFFu) - 1);

    const EFI_STATUS status =
        system_table->BootServices->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages, &highest);
    if (status == EFI_SUCCESS)
        *out = uint32_t(highest);
    return status;
}

void free_pages_range(uint32_t size, uint32_t address)
{
    if (size == 0)
        return;
    system_table->BootServices->FreePages(address, page_round_up(size) >> EFI_PAGE_SHIFT);
}

EFI_STATUS alloc_pages_lowest_above(uint32_t size, uint32_t alignment, uint32_t *out, uint32_t minimum)
{
    memory_map_record *map;
    EFI_STATUS status = fetch_memory_map(&map, 0);
    if (status != EFI_SUCCESS)
        return status;

    size = page_round_up(size);
    const uint32_t pages = size >> EFI_PAGE_SHIFT;
    if (alignment < EFI_PAGE_SIZE)
        alignment = EFI_PAGE_SIZE;

    status = EFI_NOT_FOUND;
    // Descriptor i exists while i < map_size / desc_size.
    for (uint32_t offset = 0; map->desc_size != 0 && offset + map->desc_size <= map->map_size;
         offset += map->desc_size) {
        bool fits;
        EFI_PHYSICAL_ADDRESS start = fitting_start(descriptor_at(map, offset), size, pages, alignment, minimum, &fits);
        if (!fits)
            continue;
        if (system_table->BootServices->AllocatePages(AllocateAddress, EfiLoaderData, pages, &start) ==
            EFI_SUCCESS) {
            *out = uint32_t(start);
            status = EFI_SUCCESS;
            break;
        }
    }
    system_table->BootServices->FreePool(map);
    return status;
}

void *find_config_table(EFI_GUID guid)
{
    const EFI_CONFIGURATION_TABLE *tables = system_table->ConfigurationTable;
    for (UINTN i = 0; i < system_table->NumberOfTableEntries; i++) {
        if (memcmp(&tables[i].VendorGuid, &guid, sizeof guid) == 0)
            return tables[i].VendorTable;
    }
    return nullptr;
}

} // extern "C"
