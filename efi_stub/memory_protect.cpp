// Tightening the memory attributes of an image region through the
// firmware's Memory Attribute protocol: code read-only and executable,
// data non-executable. Offered; no road of this image calls it.
#include "efi_stub/stub.h"

extern "C" {

void protect_image_memory(uint32_t base, uint32_t size, uint32_t code_size)
{
    EFI_MEMORY_ATTRIBUTE_PROTOCOL *proto;
    if (system_table->BootServices->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
                                                   reinterpret_cast<void **>(&proto)) != EFI_SUCCESS)
        return;

    UINT64 attributes;
    const EFI_STATUS status = proto->GetMemoryAttributes(proto, base, size, &attributes);
    if (status != EFI_SUCCESS) {
        console_printf(MSG_WARNING "Failed to retrieve memory attributes for image region: 0x%lx\n", status);
        return;
    }
    if (proto->SetMemoryAttributes(proto, base, code_size, EFI_MEMORY_RO) != EFI_SUCCESS) {
        console_printf(MSG_WARNING "Failed to remap code region read-only\n");
        return;
    }
    if (attributes & EFI_MEMORY_XP) {
        if (proto->ClearMemoryAttributes(proto, base, code_size, EFI_MEMORY_XP) != EFI_SUCCESS)
            console_printf(MSG_WARNING "Failed to remap code region executable\n");
    } else if (proto->SetMemoryAttributes(proto, uint64_t(base) + code_size, size - code_size, EFI_MEMORY_XP) !=
               EFI_SUCCESS) {
        console_printf(MSG_WARNING "Failed to remap data region non-executable\n");
    }
}

} // extern "C"
