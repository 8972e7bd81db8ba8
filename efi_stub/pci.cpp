// Shutting off PCI bus mastering before the exit from boot services, on
// request: drivers are detached from the devices behind bridges (VGA
// excepted), then every PCI-to-PCI bridge loses Bus Master Enable, so
// nothing below a bridge can reach memory before the kernel sets it up.
#include "efi_stub/stub.h"

namespace {

// One call collects the handles that carry the PCI I/O protocol into a pool buffer and walks that
// buffer twice, first to disconnect, then to clear command bits. Both walks find the protocol and
// read config space through the same two helpers. A device that fails a lookup or read is skipped,
// so one bad device does not stop the rest.
constexpr uint32_t class_code_offset = 0x0A;
constexpr uint32_t command_offset = 0x04;
// Class values join two config bytes: the subclass at 0x0A is the low half and the base class at
// 0x0B the high half. Bytes 04 06 therefore read as 0x0604.
constexpr uint16_t class_vga = 0x0300;
constexpr uint16_t class_pci_bridge = 0x0604;
constexpr uint16_t command_bus_master = 0x0004;

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL *pci = nullptr;
    if (system_table->BootServices->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID,
                                                   reinterpret_cast<void **>(&pci)) != EFI_SUCCESS)
        return nullptr;
    return pci;
}

bool read16(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *value)
{
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

} // namespace

extern "C" {

void disable_pci_bus_mastering(void)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    UINTN size = 0;
    EFI_HANDLE *pci_handle;

    // Size probe: with no buffer, existing handles give EFI_BUFFER_TOO_SMALL and the bytes needed
    // in size.
    EFI_STATUS status = bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        console_printf(MSG_ERROR "Failed to locate PCI I/O handles'\n");
        return;
    }
    if (bs->AllocatePool(EfiLoaderData, size, reinterpret_cast<void **>(&pci_handle)) != EFI_SUCCESS) {
        console_printf(MSG_ERROR "Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    if (bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, pci_handle) != EFI_SUCCESS) {
        console_printf(MSG_ERROR "Failed to locate PCI I/O handles'\n");
        bs->FreePool(pci_handle);
        return;
    }
    // size is in bytes and a handle takes 4 here, so 12 bytes mean 3 handles.
    const uint32_t count = size >> 2;

    // Every disconnection comes before any bridge is touched.
    for (uint32_t i = 0; i < count; i++) {
        EFI_PCI_IO_PROTOCOL *pci = pci_io_of(pci_handle[i]);
        if (pci == nullptr)
            continue;
        UINTN segment, bus, device, function;
        if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
            continue;
        uint16_t class_code;
        // The read comes first in the test, because class_code holds nothing until it succeeds.
        if (!read16(pci, class_code_offset, &class_code) || class_code == class_vga)
            continue;
        bs->DisconnectController(pci_handle[i], nullptr, nullptr);
    }

    for (uint32_t i = 0; i < count; i++) {
        // Looked up again, since a disconnection may have changed what a handle carries.
        EFI_PCI_IO_PROTOCOL *pci = pci_io_of(pci_handle[i]);
        if (pci == nullptr)
            continue;
        uint16_t class_code, command;
        if (!read16(pci, class_code_offset, &class_code) || class_code != class_pci_bridge)
            continue;
        if (!read16(pci, command_offset, &command) || !(command & command_bus_master))
            continue;
        // Clears bit 2 and keeps the other command bits: 0x0007 becomes 0x0003.
        command &= uint16_t(~command_bus_master);
        if (pci->Pci.Write(pci, EfiPciIoWidthUint16, command_offset, 1, &command) != EFI_SUCCESS)
            console_printf(MSG_ERROR "Failed to disable PCI busmastering\n");
    }

    bs->FreePool(pci_handle);
}

} // extern "C"
