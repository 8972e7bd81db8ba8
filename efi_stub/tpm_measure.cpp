// Measurement of a memory range into a PCR as a tagged event, through the
// firmware's TCG2 protocol. Optional: without a TPM the boot goes on.
#include "boot/libc.h"
#include "efi_stub/stub.h"
#include "efi_stub/tcg2.h"

extern "C" {

const tagged_event_row tagged_event_table[2] = {
    {9, 0x8F3B22EC, 13, "Vexal initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

EFI_STATUS measure_into_pcr(uint32_t address, uint32_t size, uint32_t row)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;

    bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&tcg2));
    if (tcg2 == nullptr)
        return EFI_UNSUPPORTED;

    const tagged_event_row &tag = tagged_event_table[row];
    const uint32_t event_size = offsetof(EFI_TCG2_EVENT, Event) + offsetof(TCG_PCClientTaggedEvent, taggedEventData) +
                                tag.data_len;
    EFI_TCG2_EVENT *event;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, event_size, reinterpret_cast<void **>(&event));
    if (status == EFI_SUCCESS) {
        event->Size = event_size;
        event->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
        event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
        event->Header.PCRIndex = tag.pcr;
        event->Header.EventType = EV_EVENT_TAG;
        TCG_PCClientTaggedEvent *tagged = reinterpret_cast<TCG_PCClientTaggedEvent *>(event->Event);
        tagged->taggedEventID = tag.tag_id;
        tagged->taggedEventDataSize = tag.data_len;
        memcpy(tagged->taggedEventData, tag.data, tag.data_len);

        status = tcg2->HashLogExtendEvent(tcg2, 0, address, size, event);
        bs->FreePool(event);
        if (status == EFI_SUCCESS)
            return EFI_SUCCESS;
    }
    console_printf(MSG_WARNING "Failed to measure data for event %d: 0x%lx\n", row, status);
    return status;
}

} // extern "C"
