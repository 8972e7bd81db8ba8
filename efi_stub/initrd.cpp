// The initial RAM disk: from a Load File 2 service on the fixed vendor
// device path when the firmware or a boot manager offers one, else from the
// "initrd=" files of the load options, published for the kernel as a
// configuration table of base and size.
#include "boot/libc.h"
#include "efi_stub/stub.h"

extern "C" {

// Vendor media node (type 4, subtype 3, length 20) with the initial RAM
// disk's GUID, then the end node.
const uint8_t initrd_media_device_path[24] = {
    0x04, 0x03, 20, 0,
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    0x7f, 0xff, 4, 0,
};

}

namespace {

const CHAR16 initrd_prefix[] = u"initrd=";

EFI_STATUS failed(EFI_STATUS status)
{
    console_printf(MSG_ERROR "Failed to load initrd: 0x%lx\n", status);
    return status;
}

// Route 1. Answers EFI_NOT_FOUND (nothing loaded) when there is no
// provider, so that the caller tries the files.
EFI_STATUS load_through_load_file2(uint32_t hard_limit, uint32_t *base, uint32_t *size, uint32_t *allocated)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    EFI_DEVICE_PATH_PROTOCOL *remaining =
        reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(initrd_media_device_path));
    EFI_HANDLE handle;
    EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &remaining, &handle);
    if (status != EFI_SUCCESS)
        return status;
    EFI_LOAD_FILE2_PROTOCOL *load_file;
    status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void **>(&load_file));
    if (status != EFI_SUCCESS)
        return status;

    UINTN bytes = 0;
    if (load_file->LoadFile(load_file, remaining, 0, &bytes, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    uint32_t pages;
    status = allocate_pages_below(bytes, &pages, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    *allocated = bytes;
    if (load_file->LoadFile(load_file, remaining, 0, &bytes, reinterpret_cast<void *>(uintptr_t(pages))) !=
        EFI_SUCCESS) {
        free_pages_range(*allocated, pages);
        return EFI_LOAD_ERROR;
    }

    console_printf(MSG_INFO "Loaded initrd from VEXAL_EFI_INITRD_MEDIA_GUID device path\n");
    if (bytes != 0 && measure_into_pcr(pages, bytes, TAGGED_EVENT_INITRD) == EFI_SUCCESS)
        console_printf(MSG_INFO "Measured initrd data into PCR 9\n");
    *base = pages;
    *size = bytes;
    return EFI_SUCCESS;
}

} // namespace

extern "C" {

EFI_STATUS load_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t soft_limit, uint32_t hard_limit,
                       initrd_record **out_record)
{
    if (opt_noinitrd)
        return EFI_SUCCESS;

    // The pages go back by the size they were allocated for, which the
    // load may have lowered.
    uint32_t base = 0, size = 0, allocated = 0;
    EFI_STATUS status = load_through_load_file2(hard_limit, &base, &size, &allocated);
    if (status == EFI_NOT_FOUND) {
        if (image == nullptr)
            return EFI_SUCCESS;
        status = load_files_from_option(image, initrd_prefix, sizeof initrd_prefix - sizeof(CHAR16), soft_limit,
                                        hard_limit, &base, &size);
        if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED)
            return EFI_SUCCESS;
        if (status != EFI_SUCCESS)
            return failed(status);
        console_printf(MSG_INFO "Loaded initrd from command line option\n");
        allocated = size;
    } else if (status != EFI_SUCCESS) {
        return failed(status);
    }

    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    initrd_record *record;
    status = bs->AllocatePool(EfiLoaderData, sizeof *record, reinterpret_cast<void **>(&record));
    if (status != EFI_SUCCESS) {
        free_pages_range(allocated, base);
        return failed(status);
    }
    record->base = base;
    record->size = size;
    status = bs->InstallConfigurationTable(&VEXAL_EFI_INITRD_MEDIA_GUID, record);
    if (status != EFI_SUCCESS) {
        bs->FreePool(record);
        free_pages_range(allocated, base);
        return failed(status);
    }
    if (out_record != nullptr)
        *out_record = record;
    return EFI_SUCCESS;
}

} // extern "C"
