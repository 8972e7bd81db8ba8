// The firmware's TPM event log, copied into a configuration table that the
// kernel finds after boot services are gone, with the size of the events
// the final-events table already holds at that moment.
#include "boot/libc.h"
#include "boot/bytes.h"
#include "efi_stub/stub.h"
#include "efi_stub/tcg2.h"

namespace {

constexpr uint32_t record_header = 9;   // size, final_events_preboot_size, version
constexpr uint32_t record_padding = 3;
const char id_event_signature[16] = "Spec ID Event03";

uint8_t *pointer(EFI_PHYSICAL_ADDRESS a)
{
    return reinterpret_cast<uint8_t *>(uintptr_t(uint32_t(a)));
}

} // namespace

extern "C" {

uint32_t crypto_agile_event_size(const uint8_t *event, const uint8_t *header)
{
    static const uint8_t zero_digest[20] = {};
    const uint8_t *id_data = header + offsetof(TCG_PCR_EVENT, Event);

    if (get_le32(header + offsetof(TCG_PCR_EVENT, PCRIndex)) != 0 ||
        get_le32(header + offsetof(TCG_PCR_EVENT, EventType)) != EV_NO_ACTION ||
        memcmp(header + offsetof(TCG_PCR_EVENT, Digest), zero_digest, sizeof zero_digest) != 0 ||
        memcmp(id_data, id_event_signature, sizeof id_event_signature) != 0)
        return 0;

    const uint32_t algorithms = get_le32(id_data + offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms));
    const uint32_t digests = get_le32(event + offsetof(TCG_PCR_EVENT2_HEADER, DigestCount));
    if (algorithms == 0 || algorithms != digests)
        return 0;

    const uint8_t *sizes = id_data + offsetof(TCG_EfiSpecIDEventStruct, digestSizes);
    const uint8_t *p = event + sizeof(TCG_PCR_EVENT2_HEADER);
    for (uint32_t i = 0; i < digests; i++) {
        const uint32_t algorithm = get_le16(p);
        uint32_t j = 0;
        while (j < algorithms && get_le16(sizes + 4 * j) != algorithm)
            j++;
        if (j == algorithms)
            return 0;
        p += 2 + get_le16(sizes + 4 * j + 2);
    }

    const uint32_t event_size = get_le32(p);
    if (get_le32(event + offsetof(TCG_PCR_EVENT2_HEADER, EventType)) == 0 && event_size == 0)
        return 0; // an empty slot
    return uint32_t(p + 4 + event_size - event);
}

void publish_tpm_event_log(void)
{
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    if (bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&tcg2)) != EFI_SUCCESS)
        return;

    EFI_PHYSICAL_ADDRESS location = 0, last = 0;
    BOOLEAN truncated;
    uint8_t version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    if (tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated) != EFI_SUCCESS ||
        location == 0) {
        version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        if (tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated) !=
                EFI_SUCCESS ||
            location == 0)
            return;
    }

    const uint8_t *log = pointer(location);
    uint32_t size = 0;
    if (last != 0) {
        const uint8_t *last_event = pointer(last);
        const uint32_t last_size = version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                                       ? offsetof(TCG_PCR_EVENT, Event) +
                                             get_le32(last_event + offsetof(TCG_PCR_EVENT, EventSize))
                                       : crypto_agile_event_size(last_event, log);
        size = uint32_t(last) - uint32_t(location) + last_size;
    }

    uint8_t *record;
    if (bs->AllocatePool(EfiACPIReclaimMemory, record_header + record_padding + size,
                         reinterpret_cast<void **>(&record)) != EFI_SUCCESS) {
        console_printf(MSG_ERROR "Unable to allocate memory for event log\n");
        return;
    }

    uint32_t preboot = 0;
    if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        const auto *final_events =
            static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
        if (final_events != nullptr && final_events->NumberOfEvents != 0) {
            // An event that cannot be sized stops the walk where it stands.
            for (int32_t count = int32_t(uint32_t(final_events->NumberOfEvents)); count > 0; count--)
                preboot += crypto_agile_event_size(final_events->Event + preboot, log);
        }
    }

    memset(record, 0, record_header + record_padding + size);
    put_le32(record, size);
    put_le32(record + 4, preboot);
    record[8] = version;
    memcpy(record + record_header, log, size);

    if (bs->InstallConfigurationTable(&TPM_LOG_TABLE_GUID, record) != EFI_SUCCESS)
        bs->FreePool(record);
}

} // extern "C"
