// The last step of the UEFI road: the device tree the kernel gets (a
// "dtb=" file when Secure Boot is off, else the firmware's tree, else an
// empty one), copied into a fresh 2 MiB buffer with the command line and
// the UEFI hand-over properties in /chosen; then the exit from boot
// services, the runtime virtual map, and the jump into the boot road.
//
// libfdt runs here before the GOT is fixed up: its calls are bracketed by
// the stack-guard attach and detach (boot/stack_guard.h).
#include <libfdt.h>

#include "boot/fdt_bounds.h"
#include "boot/libc.h"
#include "boot/stack_guard.h"
#include "boot/bytes.h"
#include "efi_stub/stub.h"

namespace {

constexpr uint32_t new_tree_size = 0x200000;
constexpr uint32_t no_limit = 0xFFFFFFFF;
const CHAR16 dtb_prefix[] = u"dtb=";

// Builds the new tree in its buffer from the source (or from nothing);
// false after printing what failed.
bool construct_tree(void *tree, const void *source, uint32_t source_size, const char *command_line)
{
    if (source != nullptr) {
        if (fdt_check_header(source) != 0) {
            console_printf(MSG_ERROR "Device Tree header not valid!\n");
            return false;
        }
        if (source_size != 0 && source_size < load_be32(static_cast<const uint8_t *>(source) + 4)) {
            console_printf(MSG_ERROR "Truncated device tree! foo!\n");
            return false;
        }
        // libfdt walks a malformed structure block for ever.
        if (!fdt_tree_is_bounded(source, source_size != 0 ? source_size : no_limit)) {
            console_printf(MSG_ERROR "Device Tree header not valid!\n");
            return false;
        }
        if (fdt_open_into(source, tree, new_tree_size) != 0)
            return false;
    } else {
        if (fdt_create_empty_tree(tree, new_tree_size) != 0)
            return false;
        uint8_t two[4];
        put_be32(two, 2);
        const int root = fdt_path_offset(tree, "/");
        fdt_setprop(tree, root, "#address-cells", two, sizeof two);
        fdt_setprop(tree, root, "#size-cells", two, sizeof two);
    }

    // The kernel learns of reserved memory from the UEFI memory map.
    for (int i = fdt_num_mem_rsv(tree) - 1; i >= 0; i--)
        fdt_del_mem_rsv(tree, i);

    int node = fdt_subnode_offset(tree, 0, "chosen");
    if (node < 0)
        node = fdt_add_subnode(tree, 0, "chosen");
    if (node < 0)
        return false;

    if (command_line != nullptr) {
        const uint32_t length = strlen(command_line);
        if (length > 0 && fdt_setprop(tree, node, "bootargs", command_line, length + 1) != 0)
            return false;
    }

    // Placeholders at their final widths, rewritten in place once the
    // final memory map is known.
    uint8_t table[8], all_ones[8];
    put_be32(table, 0);
    put_be32(table + 4, uint32_t(uintptr_t(system_table)));
    memset(all_ones, 0xFF, sizeof all_ones);
    node = fdt_subnode_offset(tree, 0, "chosen");
    return fdt_setprop(tree, node, "vexal,uefi-system-table", table, 8) == 0 &&
           fdt_setprop(tree, node, "vexal,uefi-mmap-start", all_ones, 8) == 0 &&
           fdt_setprop(tree, node, "vexal,uefi-mmap-size", all_ones, 4) == 0 &&
           fdt_setprop(tree, node, "vexal,uefi-mmap-desc-size", all_ones, 4) == 0 &&
           fdt_setprop(tree, node, "vexal,uefi-mmap-desc-ver", all_ones, 4) == 0;
}

// Marks every runtime descriptor of the final map as not mapped virtually.
void mark_virtual_map_refused(memory_map_record *map)
{
    uint8_t *descriptors = MEMORY_MAP_DESCRIPTORS(map);
    for (uint32_t offset = 0; map->desc_size != 0 && offset + map->desc_size <= map->map_size;
         offset += map->desc_size) {
        EFI_MEMORY_DESCRIPTOR *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(descriptors + offset);
        if (d->Attribute & EFI_MEMORY_RUNTIME)
            d->VirtualStart = ~0ull;
    }
}

} // namespace

extern "C" {

uint32_t load_be32(const void *address)
{
    return get_be32(static_cast<const uint8_t *>(address));
}

void *find_firmware_device_tree(uint32_t *size)
{
    void *tree = find_config_table(EFI_DTB_TABLE_GUID);
    if (tree == nullptr)
        return nullptr;
    stack_guard_attach();
    const int header = fdt_check_header(tree);
    stack_guard_detach();
    if (header != 0 || !fdt_tree_is_bounded(tree, no_limit)) {
        console_printf(MSG_ERROR "Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = load_be32(static_cast<uint8_t *>(tree) + 4);
    return tree;
}

EFI_STATUS build_device_tree_and_boot(EFI_HANDLE handle, EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t image_addr,
                                      const char *command_line)
{
    exit_boot_context ctx = {nullptr, nullptr, 0, nullptr, 0};
    uint32_t desc_size = 0, desc_ver = 0;

    if (!opt_novamap) {
        const EFI_STATUS status = alloc_runtime_map_buffer(&ctx.runtime_map, &desc_size, &desc_ver,
                                                           &ctx.runtime_capacity);
        if (status != EFI_SUCCESS) {
            console_printf(MSG_ERROR "Unable to retrieve UEFI memory map.\n");
            console_printf(MSG_ERROR "Failed to update FDT and exit boot services\n");
            return status;
        }
    }

    void *source = nullptr;
    uint32_t source_size = 0;
    bool from_file = false;
    uint32_t new_tree = 0;

    if (get_secure_boot_state() == SECURE_BOOT_DISABLED) {
        uint32_t address = 0;
        const EFI_STATUS status = load_files_from_option(image, dtb_prefix, sizeof dtb_prefix - sizeof(CHAR16),
                                                         no_limit, no_limit, &address, &source_size);
        if (status == EFI_SUCCESS) {
            from_file = true;
            source = reinterpret_cast<void *>(uintptr_t(address));
        } else if (status != EFI_NOT_READY) {
            console_printf(MSG_ERROR "Failed to load device tree!\n");
            goto fail;
        }
    } else if (command_line != nullptr && strstr(command_line, "dtb=") != nullptr) {
        console_printf(MSG_ERROR "Ignoring DTB from command line.\n");
    }

    if (from_file) {
        console_printf(MSG_INFO "Using DTB from command line\n");
    } else {
        source = find_firmware_device_tree(&source_size);
        console_printf(source != nullptr ? MSG_INFO "Using DTB from configuration table\n"
                                         : MSG_INFO "Generating empty DTB\n");
    }
    console_printf(MSG_INFO "Exiting boot services...\n");

    if (allocate_pages_below(new_tree_size, &new_tree, no_limit) != EFI_SUCCESS) {
        console_printf(MSG_ERROR "Unable to allocate memory for new device tree.\n");
        goto fail;
    }

    {
        void *tree = reinterpret_cast<void *>(uintptr_t(new_tree));
        stack_guard_attach();
        const bool built = construct_tree(tree, source, source_size, command_line);
        if (built)
            fdt_pack(tree);
        stack_guard_detach();
        if (!built) {
            console_printf(MSG_ERROR "Unable to construct new device tree.\n");
            free_pages_range(new_tree_size, new_tree);
            goto fail;
        }
        ctx.new_tree = tree;
    }

    if (exit_boot_services_with_map(handle, &ctx, on_final_memory_map) != EFI_SUCCESS) {
        console_printf(MSG_ERROR "Exit boot services failed.\n");
        free_pages_range(new_tree_size, new_tree);
        goto fail;
    }

    // Boot services are gone: nothing below can fail visibly.
    if (!opt_novamap &&
        system_table->RuntimeServices->SetVirtualAddressMap(ctx.runtime_count * desc_size, desc_size, desc_ver,
                                                            reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(
                                                                ctx.runtime_map)) != EFI_SUCCESS)
        mark_virtual_map_refused(ctx.final_map);

    record_cpu_state_after_exit();
    enter_from_uefi(image_addr, ctx.new_tree, load_be32(static_cast<uint8_t *>(ctx.new_tree) + 4));

fail:
    if (from_file)
        free_pages_range(source_size, uint32_t(uintptr_t(source)));
    if (!opt_novamap)
        system_table->BootServices->FreePool(ctx.runtime_map);
    console_printf(MSG_ERROR "Failed to update FDT and exit boot services\n");
    return EFI_LOAD_ERROR;
}

} // extern "C"
