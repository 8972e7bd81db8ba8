// The EFI stub's top: the PE/COFF entry point the header page names, and
// the boot sequence that gathers what the kernel needs and ends in the
// device-tree hand-over. Both return only when the boot failed.
#include "boot/libc.h"
#include "efi_stub/stub.h"

namespace {

constexpr uint32_t initrd_block_mask = 0x3FFFFF;
constexpr uint32_t initrd_window = 0x20000000;

} // namespace

extern "C" {

EFI_STATUS fetch_and_parse_command_line(EFI_LOADED_IMAGE_PROTOCOL *image, char **out)
{
    uint32_t size = 0;
    char *line = convert_load_options(image, &size);
    if (line == nullptr) {
        console_printf(MSG_ERROR "getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }

    EFI_STATUS status = EFI_SUCCESS;
    if (line[0] == 0)
        status = parse_boot_options(default_command_line);
    if (status == EFI_SUCCESS && size > 0)
        status = parse_boot_options(line);
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERROR "Failed to parse options\n");
        system_table->BootServices->FreePool(line);
        return status;
    }
    *out = line;
    return EFI_SUCCESS;
}

EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t image_addr,
                             char *command_line)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;

    EFI_STATUS status = check_cpu_and_record_entry_state();
    if (status != EFI_SUCCESS)
        return status;

    // Graphics: only when at least one GOP exists. Never ends the boot.
    uint8_t *screen_info = nullptr;
    UINTN gop_handles = 0;
    if (bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &gop_handles, nullptr) ==
        EFI_BUFFER_TOO_SMALL) {
        screen_info = install_screen_info_table();
        if (screen_info != nullptr &&
            setup_graphics_output(screen_info, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, gop_handles) != EFI_SUCCESS) {
            remove_screen_info_table(screen_info);
            screen_info = nullptr;
        }
    }

    publish_tpm_event_log();

    // The initial RAM disk stays within 512 MiB of the kernel's 4 MiB block.
    load_initrd(image, 0xFFFFFFFF, (image_addr & ~initrd_block_mask) + initrd_window, nullptr);

    collect_random_seed();

    // Without a virtual-map service the runtime services stay physical.
    const EFI_RT_PROPERTIES_TABLE *properties =
        static_cast<const EFI_RT_PROPERTIES_TABLE *>(find_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
    const uint32_t supported =
        properties != nullptr ? properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL : EFI_RT_SUPPORTED_ALL;
    if (!(supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP))
        opt_novamap = 1;

    mem_reserve_record *reserve;
    if (bs->AllocatePool(EfiLoaderData, sizeof *reserve, reinterpret_cast<void **>(&reserve)) != EFI_SUCCESS) {
        console_printf(MSG_ERROR "Failed to allocate memreserve entry!\n");
    } else {
        reserve->size = 0;
        reserve->next = 0;
        reserve->count = 0;
        if (bs->InstallConfigurationTable(&MEM_RESERVE_TABLE_GUID, reserve) != EFI_SUCCESS)
            console_printf(MSG_ERROR "Failed to install memreserve config table!\n");
    }

    status = build_device_tree_and_boot(image_handle, image, image_addr, command_line);
    remove_screen_info_table(screen_info);
    return status;
}

EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table)
{
    system_table = table;
    if (table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return EFI_INVALID_PARAMETER;

    // Before anything is held: a kernel too large for the window would be
    // decompressed over memory nobody reserved.
    EFI_STATUS status = check_kernel_fits_window();
    if (status != EFI_SUCCESS)
        return status;

    EFI_LOADED_IMAGE_PROTOCOL *image;
    status = table->BootServices->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                 reinterpret_cast<void **>(&image));
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERROR "Failed to get loaded image protocol\n");
        return status;
    }

    char *command_line = nullptr;
    status = fetch_and_parse_command_line(image, &command_line);
    if (status != EFI_SUCCESS)
        return status;

    console_printf(MSG_INFO "Booting Vexal Kernel...\n");

    uint32_t image_addr, image_size = 0, reserve_addr = 0, reserve_size = 0;
    status = reserve_kernel_memory(&image_addr, &image_size, &reserve_addr, &reserve_size, image, image_handle);
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERROR "Failed to relocate kernel\n");
        return status;
    }

    status = run_boot_sequence(image_handle, image, image_addr, command_line);
    free_pages_range(image_size, image_addr);
    free_pages_range(reserve_size, reserve_addr);
    return status;
}

} // extern "C"
