// The TCG2 protocol and the event records of the TCG PC Client platform
// firmware profile, as the stub hands them to the firmware and reads them
// from its logs. Event records are packed: in a log their fields fall at any
// byte offset.
#pragma once

#include "efi_stub/efi.h"

typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 0x00000001u
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 0x00000002u

typedef UINT32 EFI_TCG2_EVENT_ALGORITHM_BITMAP;

// HashLogExtendEvent flags.
#define EFI_TCG2_EXTEND_ONLY 0x0000000000000001ull
#define PE_COFF_IMAGE 0x0000000000000010ull

#define EFI_TCG2_EVENT_HEADER_VERSION 1u

// Event types used here.
#define EV_NO_ACTION 0x00000003u
#define EV_EVENT_TAG 0x00000006u

struct EFI_TCG2_VERSION {
    UINT8 Major;
    UINT8 Minor;
};

struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
    UINT32 HeaderSize;
    UINT16 HeaderVersion;
    UINT32 PCRIndex;
    UINT32 EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

struct __attribute__((packed)) EFI_TCG2_EVENT {
    UINT32 Size;
    EFI_TCG2_EVENT_HEADER Header;
    UINT8 Event[];
};
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);

// The event data of an EV_EVENT_TAG event.
struct __attribute__((packed)) TCG_PCClientTaggedEvent {
    UINT32 taggedEventID;
    UINT32 taggedEventDataSize;
    UINT8 taggedEventData[];
};
static_assert(offsetof(TCG_PCClientTaggedEvent, taggedEventData) == 8);

// A TCG 1.2 log event, also the first event of a crypto-agile log.
struct __attribute__((packed)) TCG_PCR_EVENT {
    UINT32 PCRIndex;
    UINT32 EventType;
    UINT8 Digest[20];
    UINT32 EventSize;
    UINT8 Event[];
};
static_assert(offsetof(TCG_PCR_EVENT, EventSize) == 28);
static_assert(offsetof(TCG_PCR_EVENT, Event) == 32);

// The fixed start of a crypto-agile event; the digests (each an algorithm
// identifier and its digest bytes), EventSize and the data follow unaligned.
struct __attribute__((packed)) TCG_PCR_EVENT2_HEADER {
    UINT32 PCRIndex;
    UINT32 EventType;
    UINT32 DigestCount;
};
static_assert(sizeof(TCG_PCR_EVENT2_HEADER) == 12);

struct __attribute__((packed)) TCG_EfiSpecIdEventAlgorithmSize {
    UINT16 algorithmId;
    UINT16 digestSize;
};

// The event data of the first event of a crypto-agile log (TCG_EfiSpecIDEventStruct),
// which names the log format version and its digest algorithms.
struct __attribute__((packed)) TCG_EfiSpecIDEventStruct {
    UINT8 signature[16];
    UINT32 platformClass;
    UINT8 specVersionMinor;
    UINT8 specVersionMajor;
    UINT8 specErrata;
    UINT8 uintnSize;
    UINT32 numberOfAlgorithms;
    TCG_EfiSpecIdEventAlgorithmSize digestSizes[];
};
static_assert(offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms) == 24);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, digestSizes) == 28);

struct EFI_TCG2_FINAL_EVENTS_TABLE {
    UINT64 Version;
    UINT64 NumberOfEvents;
    UINT8 Event[];
};
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, Event) == 16);

struct EFI_TCG2_PROTOCOL {
    // The stub never asks for the capability record.
    EFI_STATUS(EFIAPI *GetCapability)(EFI_TCG2_PROTOCOL *This, void *ProtocolCapability);
    EFI_STATUS(EFIAPI *GetEventLog)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                    EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                    EFI_PHYSICAL_ADDRESS *EventLogLastEntry, BOOLEAN *EventLogTruncated);
    EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                           EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                           EFI_TCG2_EVENT *EfiTcgEvent);
    EFI_STATUS(EFIAPI *SubmitCommand)(EFI_TCG2_PROTOCOL *This, UINT32 InputParameterBlockSize,
                                      UINT8 *InputParameterBlock, UINT32 OutputParameterBlockSize,
                                      UINT8 *OutputParameterBlock);
    EFI_STATUS(EFIAPI *GetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks);
    EFI_STATUS(EFIAPI *SetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks);
    EFI_STATUS(EFIAPI *GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *OperationPresent,
                                                     UINT32 *Response);
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4);
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 8);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28);
