// UEFI types, tables and protocols as the EFI stub sees them on 32-bit
// little-endian ARM: UINTN, EFI_STATUS and pointers are 32 bits, 64-bit
// members are 8-byte aligned (AAPCS and UEFI agree on that).
//
// The host tests build the stub with -m32, where i386 aligns 64-bit members
// to 4 only. UINT64 and the address types therefore carry an explicit 8-byte
// alignment, and the static_asserts below pin every offset that the stub or
// the firmware relies on, so a layout that differs between the two builds
// fails to compile on either.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Every offset asserted below counts a pointer or function pointer as 4 bytes, so a 64-bit build
// stops here with a clear message before the layout asserts fail one after another.
static_assert(sizeof(void *) == 4, "the EFI stub is 32-bit code");

// AAPCS on ARM; on the i386 host the default cdecl, so that a fake firmware
// is made of ordinary functions.
#define EFIAPI

typedef uint8_t UINT8;
typedef int8_t INT8;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
// The alignment belongs to the typedef, not to uint64_t. A structure member declared as plain
// uint64_t would fall back to 4-byte alignment on the i386 host and shift what follows it.
typedef uint64_t UINT64 __attribute__((aligned(8)));
typedef int64_t INT64 __attribute__((aligned(8)));
// UINTN has the width of a pointer, so sizes, counts and map keys are 32 bits here. Where the
// interface fixes 64 bits, the prototypes below say UINT64, and the two must not be mixed behind a
// pointer.
typedef uint32_t UINTN;
typedef int32_t INTN;
typedef uint8_t BOOLEAN;
// char16_t makes u"..." literals usable as CHAR16 strings. A unit takes two bytes, which matters
// wherever an interface counts a name in bytes.
typedef char16_t CHAR16;
typedef char CHAR8;
typedef void VOID;

typedef UINTN EFI_STATUS;
// Handles and events are both void pointers, so the compiler accepts one for the other, and even
// the address of a handle where the handle itself is wanted.
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef UINTN EFI_TPL;
// Physical addresses stay 64 bits wide although a pointer holds 32. Casting one to a pointer drops
// the upper half, so an address at or above 4 GiB has to be ruled out first.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

static_assert(alignof(UINT64) == 8 && sizeof(UINT64) == 8, "UINT64 must be 8-byte aligned");

// The first three fields are little-endian integers and Data4 is a plain byte sequence. The text
// form 00112233-4455-6677-8899-AABBCCDDEEFF is therefore stored as 33 22 11 00 55 44 77 66 88 99
// AA BB CC DD EE FF.
struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};
// Data1 gives the GUID its 4-byte alignment. A GUID found at an arbitrary address in a byte buffer
// has to be copied out before it is used through an ordinary EFI_GUID pointer.
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);

// ---- Status codes ------------------------------------------------------

#define EFI_ERROR_BIT 0x80000000u
// Tests the top bit alone. A warning code is nonzero with that bit clear, so EFI_ERROR(1) is false
// although 1 is not EFI_SUCCESS; EFI_ERROR(0x80000005) is true.
#define EFI_ERROR(s) (((s) & EFI_ERROR_BIT) != 0)

#define EFI_SUCCESS 0u
#define EFI_LOAD_ERROR (EFI_ERROR_BIT | 1)
#define EFI_INVALID_PARAMETER (EFI_ERROR_BIT | 2)
#define EFI_UNSUPPORTED (EFI_ERROR_BIT | 3)
// The expected answer to a size query: GetMemoryMap, LocateHandle, GetVariable and the file
// GetInfo return it after writing the needed size to their size argument, and the caller allocates
// and asks again.
#define EFI_BUFFER_TOO_SMALL (EFI_ERROR_BIT | 5)
// Not a failure when polling: ReadKeyStroke returns it when no key is waiting, and CheckEvent when
// the event is not signalled.
#define EFI_NOT_READY (EFI_ERROR_BIT | 6)
#define EFI_OUT_OF_RESOURCES (EFI_ERROR_BIT | 9)
#define EFI_NOT_FOUND (EFI_ERROR_BIT | 14)
#define EFI_TIMEOUT (EFI_ERROR_BIT | 18)

// ---- Memory ------------------------------------------------------------

typedef UINT32 EFI_MEMORY_TYPE;
// The fixed underlying type keeps the constants at 32 bits even where an ARM ABI packs enums into
// smaller types. EFI_MEMORY_TYPE itself is a bare UINT32, so a descriptor can carry a type number
// that is not listed here.
enum : UINT32 {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    // Boot services code and data become usable memory once ExitBootServices has succeeded, while
    // the two runtime types after them must stay untouched for as long as runtime services are
    // called.
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    EfiUnacceptedMemoryType = 15,
    // A bound for the standard types, not a type of its own. Firmware and OS loaders may use much
    // larger numbers, so a type from the memory map needs a range check before it indexes an
    // array.
    EfiMaxMemoryType = 16,
};

typedef UINT32 EFI_ALLOCATE_TYPE;
// The type decides what AllocatePages reads from *Memory on entry: nothing for AllocateAnyPages,
// the highest acceptable address for AllocateMaxAddress, the exact start for AllocateAddress.
// Forgetting to set it matters for the last two.
enum : UINT32 {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
};

// The unit of the firmware's page counts, whatever page size the kernel uses. The constant is 32
// bits wide, so ~(EFI_PAGE_SIZE - 1) is 0xFFFFF000 and would clear the upper half of a 64-bit
// address unless it is widened first.
#define EFI_PAGE_SIZE 0x1000u
// Converts between bytes and pages. Rounding up, 0x1801 bytes give (0x1801 + 0xFFF) >> 12 = 2
// pages. In the other direction, shift a 64-bit value so that large regions do not overflow.
#define EFI_PAGE_SHIFT 12

// In a memory map the cache bits from UC to UCE state what the region can support, not how it is
// mapped now, so several may be set at once.
#define EFI_MEMORY_UC 0x1ull
#define EFI_MEMORY_WC 0x2ull
#define EFI_MEMORY_WT 0x4ull
#define EFI_MEMORY_WB 0x8ull
#define EFI_MEMORY_UCE 0x10ull
#define EFI_MEMORY_WP 0x1000ull
#define EFI_MEMORY_RP 0x2000ull
// XP, together with RP and RO, is also what the memory attribute protocol near the end of this
// header works with. RO is the bit for write protection there; WP describes a cache mode.
#define EFI_MEMORY_XP 0x4000ull
#define EFI_MEMORY_NV 0x8000ull
#define EFI_MEMORY_MORE_RELIABLE 0x10000ull
#define EFI_MEMORY_RO 0x20000ull
#define EFI_MEMORY_SP 0x40000ull
#define EFI_MEMORY_CPU_CRYPTO 0x80000ull
#define EFI_MEMORY_HOT_PLUGGABLE 0x100000ull
// Bit 63, which is lost if the attributes pass through a UINT32 or UINTN. It marks the regions
// that runtime services need, and so the ones that must get a virtual address before
// SetVirtualAddressMap.
#define EFI_MEMORY_RUNTIME 0x8000000000000000ull

#define EFI_MEMORY_DESCRIPTOR_VERSION 1

// The firmware may use descriptors longer than this structure, so a map is walked in steps of the
// DescriptorSize that GetMemoryMap returned, not of sizeof. With a DescriptorSize of 48, entry 2
// starts at byte 96; indexing an array of this 40-byte type would look at byte 80.
struct EFI_MEMORY_DESCRIPTOR {
    UINT32 Type;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    // Filled in by the operating system side before the map is handed to SetVirtualAddressMap.
    EFI_VIRTUAL_ADDRESS VirtualStart;
    // Counted in 4 KiB pages, not bytes. A region at 0x40000000 with 0x100 pages ends,
    // exclusively, at 0x40000000 + (0x100 << 12) = 0x40100000.
    UINT64 NumberOfPages;
    UINT64 Attribute;
};
// Type takes 4 bytes and 4 bytes of padding follow. Without the aligned UINT64 the i386 build
// would place PhysicalStart at 4.
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

// ---- Events, timers, handles --------------------------------------------

#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u
// This and the next value are complete event types rather than flags to combine: 0x201 already
// contains EVT_NOTIFY_SIGNAL, and 0x60000202 contains both EVT_RUNTIME and EVT_NOTIFY_SIGNAL.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201u
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202u

// A higher number interrupts a lower one. WaitForEvent works at TPL_APPLICATION only, so a notify
// function, which runs at TPL_CALLBACK or above, cannot block in it.
#define TPL_APPLICATION 4u
#define TPL_CALLBACK 8u
#define TPL_NOTIFY 16u
#define TPL_HIGH_LEVEL 31u

typedef UINT32 EFI_TIMER_DELAY;
// SetTimer counts its time in units of 100 ns, so a TimerRelative delay of one second is 10000000.
// TimerCancel ignores the time.
enum : UINT32 {
    TimerCancel = 0,
    TimerPeriodic = 1,
    TimerRelative = 2,
};

typedef UINT32 EFI_LOCATE_SEARCH_TYPE;
// Selects which arguments of LocateHandle and LocateHandleBuffer count: ByProtocol uses Protocol,
// ByRegisterNotify uses SearchKey with the value from RegisterProtocolNotify, and AllHandles uses
// neither.
enum : UINT32 {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

typedef UINT32 EFI_INTERFACE_TYPE;
#define EFI_NATIVE_INTERFACE 0u

#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x01u
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x02u
// Only asks whether the handle carries the protocol; no interface pointer is returned, so the
// caller must not use one after a successful call.
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x04u
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x08u
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x10u
// An exclusive open makes the firmware try to disconnect drivers that hold the protocol BY_DRIVER,
// and it lasts until CloseProtocol. It changes who owns the device, unlike the GET and TEST opens.
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x20u

// Context is the NotifyContext given when the event was created. The firmware keeps just the
// pointer, so the object behind it has to live until the event is closed.
typedef void(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, void *Context);

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
    EFI_HANDLE AgentHandle;
    EFI_HANDLE ControllerHandle;
    UINT32 Attributes;
    UINT32 OpenCount;
};

// ---- Variables ---------------------------------------------------------

#define EFI_VARIABLE_NON_VOLATILE 0x01u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x02u
// Runtime access is valid only together with EFI_VARIABLE_BOOTSERVICE_ACCESS. A persistent
// variable that the kernel can read thus has 0x1 | 0x2 | 0x4 = 0x7.
#define EFI_VARIABLE_RUNTIME_ACCESS 0x04u
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x08u
#define EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS 0x10u
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x20u
// A request to SetVariable to append to the existing data, not a stored property, so it does not
// appear in the attributes that GetVariable returns.
#define EFI_VARIABLE_APPEND_WRITE 0x40u

// ---- Time --------------------------------------------------------------

struct EFI_TIME {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    // Brings the bytes before Nanosecond to 8, its natural offset, so both builds agree without
    // hidden padding.
    UINT8 Pad1;
    UINT32 Nanosecond;
    // Minutes between local time and UTC, with UTC = local time + TimeZone; an hour ahead of UTC
    // is -60. The value 2047 means that the zone is unspecified and must not enter the arithmetic.
    INT16 TimeZone;
    UINT8 Daylight;
    UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
    // Resolution is in counts per second, so 1 means a clock that ticks once a second. Accuracy is
    // in units of one millionth of a part per million.
    UINT32 Resolution;
    UINT32 Accuracy;
    BOOLEAN SetsToZero;
};

// ---- Table header, configuration tables ---------------------------------

struct EFI_TABLE_HEADER {
    UINT64 Signature;
    // The major version sits in the upper 16 bits and the minor in the lower, with 2.70 written as
    // (2 << 16) | 70 = 0x00020046. Plain integer comparison therefore orders revisions correctly.
    UINT32 Revision;
    UINT32 HeaderSize;
    // Computed over HeaderSize bytes, header included, with this field taken as zero. Whoever
    // changes a pointer in a service table has to compute it again.
    UINT32 CRC32;
    UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ull
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ull
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ull

// Entries form an array of NumberOfTableEntries elements in the system table, in no useful order,
// so a table is found by comparing VendorGuid through the list.
struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);

struct EFI_RT_PROPERTIES_TABLE {
    UINT16 Version;
    UINT16 Length;
    // A clear bit says that the service is not usable after ExitBootServices. When firmware does
    // not publish this table at all, all services are to be taken as supported, the same as
    // EFI_RT_SUPPORTED_ALL.
    UINT32 RuntimeServicesSupported;
};
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4);

#define EFI_RT_SUPPORTED_GET_TIME 0x0001u
#define EFI_RT_SUPPORTED_SET_TIME 0x0002u
#define EFI_RT_SUPPORTED_GET_WAKEUP_TIME 0x0004u
#define EFI_RT_SUPPORTED_SET_WAKEUP_TIME 0x0008u
#define EFI_RT_SUPPORTED_GET_VARIABLE 0x0010u
#define EFI_RT_SUPPORTED_GET_NEXT_VARIABLE_NAME 0x0020u
#define EFI_RT_SUPPORTED_SET_VARIABLE 0x0040u
// The bit number is not the slot in EFI_RUNTIME_SERVICES: SetVirtualAddressMap has bit 7 here but
// is the fifth service there, ahead of the variable services.
#define EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP 0x0080u
#define EFI_RT_SUPPORTED_CONVERT_POINTER 0x0100u
#define EFI_RT_SUPPORTED_GET_NEXT_HIGH_MONOTONIC_COUNT 0x0200u
#define EFI_RT_SUPPORTED_RESET_SYSTEM 0x0400u
#define EFI_RT_SUPPORTED_UPDATE_CAPSULE 0x0800u
#define EFI_RT_SUPPORTED_QUERY_CAPSULE_CAPABILITIES 0x1000u
#define EFI_RT_SUPPORTED_QUERY_VARIABLE_INFO 0x2000u
// Bits 0 to 13, one for each of the 14 services in EFI_RUNTIME_SERVICES.
#define EFI_RT_SUPPORTED_ALL 0x3FFFu

// ---- Device paths --------------------------------------------------------

struct EFI_DEVICE_PATH_PROTOCOL {
    UINT8 Type;
    UINT8 SubType;
    // Little-endian length of the whole node, these 4 header bytes included: Length[0] | Length[1]
    // << 8. The next node starts that many bytes on, so a value below 4 would keep a walk from
    // advancing properly. Two bytes instead of a UINT16 keep the header at alignment 1.
    UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

#define MEDIA_DEVICE_PATH 0x04u
// Subtypes have meaning only together with Type, so both bytes are compared. Within
// MEDIA_DEVICE_PATH, 3 is a vendor node and 4 a file path.
#define MEDIA_VENDOR_DP 0x03u
#define MEDIA_FILEPATH_DP 0x04u
#define END_DEVICE_PATH_TYPE 0x7Fu
// Ends the whole path. The closing node is a bare header, the bytes 7F FF 04 00, and a path built
// without it would be read past its end.
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFFu

// Nodes lie at any byte address inside a path.
struct __attribute__((packed)) VENDOR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    // Packing puts the GUID at offset 4 of a node that may itself start at an odd address. Compare
    // or copy it as bytes; a plain EFI_GUID pointer to it promises an alignment it may not have.
    EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

struct __attribute__((packed)) FILEPATH_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    // Stands for a string of variable length. A node for a name of n units, terminator included,
    // takes 4 + 2 * n bytes: 12 for "a.b". sizeof already contains one unit, so adding the full
    // string to sizeof counts it twice.
    CHAR16 PathName[1];
};
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    // Both converters return pool memory that the caller releases with FreePool, or null when they
    // fail.
    EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDeviceNode)(const CHAR16 *TextDeviceNode);
    EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDevicePath)(const CHAR16 *TextDevicePath);
};
static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 8);

// ---- Console -----------------------------------------------------------

struct EFI_INPUT_KEY {
    // A key without a character, such as an arrow, reports its ScanCode with UnicodeChar 0; an
    // ordinary character has ScanCode 0. Test both fields to tell them apart.
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
    // Returns at once whether or not a key is waiting. To block, pass WaitForKey to WaitForEvent
    // first; that event belongs to the protocol and is not the caller's to close.
    EFI_STATUS(EFIAPI *ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
    EFI_EVENT WaitForKey;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8);

struct SIMPLE_TEXT_OUTPUT_MODE {
    INT32 MaxMode;
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    BOOLEAN CursorVisible;
};
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
    // The string ends with a zero unit and needs both carriage return and line feed to start a new
    // line. The parameter is not const, so a string literal needs a cast or a copy.
    EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
    EFI_STATUS(EFIAPI *TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
    EFI_STATUS(EFIAPI *QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                  UINTN *Rows);
    EFI_STATUS(EFIAPI *SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
    EFI_STATUS(EFIAPI *SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
    EFI_STATUS(EFIAPI *ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
    EFI_STATUS(EFIAPI *SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row);
    EFI_STATUS(EFIAPI *EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
    SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 36);

// ---- Boot services -----------------------------------------------------

struct EFI_BOOT_SERVICES {
    // The firmware fills this table and callers reach a service by its offset, so the member order
    // is the interface. Moving, removing or inserting a member would make calls after it land in a
    // different service.
    EFI_TABLE_HEADER Hdr;

    // Returns the previous level, which goes to RestoreTPL. The new level must not be below the
    // current one, and nested pairs are undone in reverse order.
    EFI_TPL(EFIAPI *RaiseTPL)(EFI_TPL NewTpl);
    void(EFIAPI *RestoreTPL)(EFI_TPL OldTpl);

    // Memory is read and written as 64 bits. Passing the address of a 32-bit variable through a
    // cast would let the firmware overwrite its neighbour.
    EFI_STATUS(EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                      EFI_PHYSICAL_ADDRESS *Memory);
    EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
    // Allocating the buffer can itself add descriptors, so allow room for a few more than the
    // first size query reported. MapKey names this state of the map, and any later allocation or
    // free may make it stale.
    EFI_STATUS(EFIAPI *GetMemoryMap)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                     UINTN *DescriptorSize, UINT32 *DescriptorVersion);
    EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
    EFI_STATUS(EFIAPI *FreePool)(void *Buffer);

    EFI_STATUS(EFIAPI *CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    void *NotifyContext, EFI_EVENT *Event);
    // Under AAPCS a 64-bit argument starts at an even register, so Event and Type use r0 and r1
    // and TriggerTime r2 and r3. A 32-bit type in the prototype would leave r3 unset.
    EFI_STATUS(EFIAPI *SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
    EFI_STATUS(EFIAPI *WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
    EFI_STATUS(EFIAPI *SignalEvent)(EFI_EVENT Event);
    EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT Event);
    // Does not wait. On success it also clears the signalled state, so a second call need not
    // succeed.
    EFI_STATUS(EFIAPI *CheckEvent)(EFI_EVENT Event);

    // A null *Handle asks for a new handle, which is written back; otherwise the protocol is added
    // to the existing one. The interface is not copied and must outlive its installation.
    EFI_STATUS(EFIAPI *InstallProtocolInterface)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                 EFI_INTERFACE_TYPE InterfaceType, void *Interface);
    EFI_STATUS(EFIAPI *ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                   void *OldInterface, void *NewInterface);
    EFI_STATUS(EFIAPI *UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                   void *Interface);
    EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
    // Keeps its 4 bytes at offset 92, without which the services after HandleProtocol would each
    // be one slot off.
    void *Reserved;
    EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_EVENT Event, void **Registration);
    // BufferSize is in bytes, both in and out: three handles are 12 on this target.
    // LocateHandleBuffer below counts handles instead.
    EFI_STATUS(EFIAPI *LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                     void *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
    // On success *DevicePath is moved forward to the part that the found device did not match, so
    // pass a copy if the start of the path is needed later.
    EFI_STATUS(EFIAPI *LocateDevicePath)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                         EFI_HANDLE *Device);
    // Stores the pointer and not the contents, so a table meant for the kernel must lie in memory
    // that survives ExitBootServices. An existing entry with the same GUID is replaced, and a null
    // Table removes it.
    EFI_STATUS(EFIAPI *InstallConfigurationTable)(const EFI_GUID *Guid, void *Table);

    // With a SourceBuffer the image is taken from memory; with null it is loaded through
    // DevicePath. Loading does not run it, which is left to StartImage.
    EFI_STATUS(EFIAPI *LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                  EFI_DEVICE_PATH_PROTOCOL *DevicePath, void *SourceBuffer, UINTN SourceSize,
                                  EFI_HANDLE *ImageHandle);
    EFI_STATUS(EFIAPI *StartImage)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
    EFI_STATUS(EFIAPI *Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                             CHAR16 *ExitData);
    EFI_STATUS(EFIAPI *UnloadImage)(EFI_HANDLE ImageHandle);
    // Fails if MapKey no longer matches the current memory map, in which case the caller fetches
    // the map again and retries without other work in between. After success no boot service may
    // be called, including FreePool and console output.
    EFI_STATUS(EFIAPI *ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);

    EFI_STATUS(EFIAPI *GetNextMonotonicCount)(UINT64 *Count);
    // Microseconds in 32 bits: one second is 1000000, and the longest single call is a little
    // under 72 minutes.
    EFI_STATUS(EFIAPI *Stall)(UINTN Microseconds);
    // Timeout is in seconds, unlike Stall and SetTimer, and 0 switches the watchdog off.
    EFI_STATUS(EFIAPI *SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                         CHAR16 *WatchdogData);

    EFI_STATUS(EFIAPI *ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                          EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
    // A null DriverImageHandle stands for every driver managing the controller, and a null
    // ChildHandle for all its children.
    EFI_STATUS(EFIAPI *DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                             EFI_HANDLE ChildHandle);

    EFI_STATUS(EFIAPI *OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface,
                                     EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
    EFI_STATUS(EFIAPI *CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                      EFI_HANDLE ControllerHandle);
    EFI_STATUS(EFIAPI *OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                UINTN *EntryCount);

    // Only the array is allocated for the caller and goes to FreePool; the GUIDs that its elements
    // point to belong to the firmware.
    EFI_STATUS(EFIAPI *ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                           UINTN *ProtocolBufferCount);
    // Sizes and allocates the array itself, which saves the two-step query of LocateHandle. The
    // caller frees the array with FreePool.
    EFI_STATUS(EFIAPI *LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                           void *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
    EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *Protocol, void *Registration, void **Interface);
    // The arguments after Handle are pairs of GUID pointer and interface pointer, closed by a null
    // pointer. Nothing checks them, and a missing terminator makes the firmware read on through
    // the stack. If one pair fails, those already installed are taken back.
    EFI_STATUS(EFIAPI *InstallMultipleProtocolInterfaces)(EFI_HANDLE *Handle, ...);
    // Takes the handle itself, where the install call takes its address. Because EFI_HANDLE is a
    // void pointer, passing the address here compiles and fails only at run time.
    EFI_STATUS(EFIAPI *UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);

    EFI_STATUS(EFIAPI *CalculateCrc32)(void *Data, UINTN DataSize, UINT32 *Crc32);
    void(EFIAPI *CopyMem)(void *Destination, void *Source, UINTN Length);
    // Size comes before Value, the reverse of memset. Both are integers, so swapped arguments
    // compile.
    void(EFIAPI *SetMem)(void *Buffer, UINTN Size, UINT8 Value);
    EFI_STATUS(EFIAPI *CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                      const void *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
};
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 48);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 168);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196);
// A 24-byte header and 44 pointers of 4 bytes: 24 + 176 = 200. A dropped or doubled member shows
// up here even if no asserted offset follows it.
static_assert(sizeof(EFI_BOOT_SERVICES) == 200);

// ---- Runtime services --------------------------------------------------

typedef UINT32 EFI_RESET_TYPE;
enum : UINT32 {
    EfiResetCold = 0,
    EfiResetWarm = 1,
    EfiResetShutdown = 2,
    EfiResetPlatformSpecific = 3,
};

struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;

    EFI_STATUS(EFIAPI *GetTime)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
    EFI_STATUS(EFIAPI *SetTime)(EFI_TIME *Time);
    EFI_STATUS(EFIAPI *GetWakeupTime)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
    EFI_STATUS(EFIAPI *SetWakeupTime)(BOOLEAN Enable, EFI_TIME *Time);

    // Can succeed once per boot, after ExitBootServices. DescriptorSize must be the stride of the
    // map passed in, and from then on runtime services are called at their virtual addresses.
    EFI_STATUS(EFIAPI *SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                             UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR *VirtualMap);
    EFI_STATUS(EFIAPI *ConvertPointer)(UINTN DebugDisposition, void **Address);

    // DataSize holds the buffer's size in bytes on entry and the data's on return. The contents
    // get no terminator, so a string must be bounded by DataSize.
    EFI_STATUS(EFIAPI *GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                    UINTN *DataSize, void *Data);
    // An enumeration starts with an empty name and then passes the previous name and GUID back
    // unchanged. Clearing or reusing either buffer between calls loses the position. The size is
    // in bytes.
    EFI_STATUS(EFIAPI *GetNextVariableName)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                            EFI_GUID *VendorGuid);
    // A DataSize of 0 deletes the variable, unless an append is requested, so an empty value
    // cannot be stored.
    EFI_STATUS(EFIAPI *SetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                    UINTN DataSize, void *Data);

    EFI_STATUS(EFIAPI *GetNextHighMonotonicCount)(UINT32 *HighCount);
    // Does not return, which is why it has no status to report.
    void(EFIAPI *ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, void *ResetData);

    // The two 32-bit arguments leave r2 and r3 for the 64-bit ScatterGatherList, which is a
    // physical address and not a pointer.
    EFI_STATUS(EFIAPI *UpdateCapsule)(void **CapsuleHeaderArray, UINTN CapsuleCount,
                                      EFI_PHYSICAL_ADDRESS ScatterGatherList);
    EFI_STATUS(EFIAPI *QueryCapsuleCapabilities)(void **CapsuleHeaderArray, UINTN CapsuleCount,
                                                 UINT64 *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType);
    EFI_STATUS(EFIAPI *QueryVariableInfo)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                          UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 76);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80);

// ---- System table ------------------------------------------------------

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16 *FirmwareVendor;
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
    EFI_RUNTIME_SERVICES *RuntimeServices;
    // Valid until ExitBootServices succeeds; the console handles and protocols above share that
    // limit. RuntimeServices and the configuration tables remain.
    EFI_BOOT_SERVICES *BootServices;
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);

// Returning from the entry point ends the image with that status, as a call to Exit would.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// ---- Loaded image --------------------------------------------------------

struct EFI_LOADED_IMAGE_PROTOCOL {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE *SystemTable;
    // The way to files beside the image: HandleProtocol on the image handle gives this structure,
    // HandleProtocol on DeviceHandle the simple file system, and OpenVolume there the root
    // directory for Open.
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL *FilePath;
    void *Reserved;
    // In bytes, not characters: 20 bytes of CHAR16 text are 10 units. LoadOptions is plain data
    // that need not end with a zero unit, so parsing has to stop at this size.
    UINT32 LoadOptionsSize;
    void *LoadOptions;
    void *ImageBase;
    UINT64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_STATUS(EFIAPI *Unload)(EFI_HANDLE ImageHandle);
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
// ImageBase ends at 36, so 4 bytes of padding come before the 64-bit size. The structure likewise
// ends at 60 and is padded to 64.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);

// ---- Files ---------------------------------------------------------------

#define EFI_FILE_MODE_READ 0x0000000000000001ull
#define EFI_FILE_MODE_WRITE 0x0000000000000002ull
// Valid only together with both READ and WRITE. Being bit 63, it would vanish from a 32-bit mode
// variable. The attributes below take effect when a file is created.
#define EFI_FILE_MODE_CREATE 0x8000000000000000ull

#define EFI_FILE_READ_ONLY 0x01ull
#define EFI_FILE_HIDDEN 0x02ull
#define EFI_FILE_SYSTEM 0x04ull
#define EFI_FILE_RESERVED 0x08ull
#define EFI_FILE_DIRECTORY 0x10ull
#define EFI_FILE_ARCHIVE 0x20ull

// With an Event the operation may finish later, so token and buffer must stay in place until it is
// signalled, and Status is read after that. A null Event makes the call synchronous.
struct EFI_FILE_IO_TOKEN {
    EFI_EVENT Event;
    EFI_STATUS Status;
    UINTN BufferSize;
    void *Buffer;
};

struct EFI_FILE_PROTOCOL {
    // The four functions ending in Ex exist from revision 0x00020000 on. With an older revision
    // the table stops before them and they must not be read.
    UINT64 Revision;
    // FileName is relative to This, which may be a directory, and uses backslashes. Each handle
    // opened needs its own Close, the root from OpenVolume included.
    EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                             UINT64 OpenMode, UINT64 Attributes);
    EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
    // Closes the handle in any case, even if the file could not be deleted, so Close must not
    // follow.
    EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *This);
    // BufferSize returns the bytes read, which may be fewer than asked, and 0 at the end of a
    // file. On a directory each call yields one EFI_FILE_INFO, and 0 ends the list.
    EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
    EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
    EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
    // A position with all 64 bits set means the end of the file, not an offset.
    EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
    EFI_STATUS(EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                                void *Buffer);
    EFI_STATUS(EFIAPI *SetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize,
                                void *Buffer);
    EFI_STATUS(EFIAPI *Flush)(EFI_FILE_PROTOCOL *This);
    EFI_STATUS(EFIAPI *OpenEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                               UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
    EFI_STATUS(EFIAPI *ReadEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
    EFI_STATUS(EFIAPI *WriteEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
    EFI_STATUS(EFIAPI *FlushEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 12);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);
static_assert(offsetof(EFI_FILE_PROTOCOL, FlushEx) == 60);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 64);

struct EFI_FILE_INFO {
    // Size covers this structure with its name, while FileSize is the length of the contents. For
    // "a.txt", six units with the terminator, Size is 80 + 12 = 92.
    UINT64 Size;
    // 64 bits, whereas Read takes a 32-bit count. Check the range before narrowing this into an
    // allocation size.
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    // Takes no room in sizeof, so a buffer of sizeof(EFI_FILE_INFO) cannot hold any name; ask
    // GetInfo for the size first.
    CHAR16 FileName[];
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    UINT64 Revision;
    EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

// ---- Load File 2 -------------------------------------------------------

struct EFI_LOAD_FILE2_PROTOCOL {
    // A first call with a null Buffer returns EFI_BUFFER_TOO_SMALL and the size, a second one
    // fills the buffer. BootPolicy must be false for this protocol.
    EFI_STATUS(EFIAPI *LoadFile)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                 BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer);
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4);

// ---- Graphics output -----------------------------------------------------

typedef UINT32 EFI_GRAPHICS_PIXEL_FORMAT;
enum : UINT32 {
    // The names give byte order in memory, lowest address first. Read as a little-endian 32-bit
    // word, this format has red in bits 0 to 7, the next one blue.
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    // Only this format gives PixelInformation a meaning. With PixelBltOnly there is no frame
    // buffer to write to, and drawing has to go through Blt.
    PixelBitMask = 2,
    PixelBltOnly = 3,
    PixelFormatMax = 4,
};

struct EFI_PIXEL_BITMASK {
    UINT32 RedMask;
    UINT32 GreenMask;
    UINT32 BlueMask;
    UINT32 ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    UINT32 Version;
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    // The distance between rows, which may exceed HorizontalResolution. With 1920 visible pixels,
    // 2048 per line and 4 bytes each, row 10 starts at 10 * 2048 * 4 = 81920; using 1920 would
    // slant the picture.
    UINT32 PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    // Mode numbers run from 0 to MaxMode - 1. SetMode can change everything else in this
    // structure, so geometry and frame buffer address are read after the last mode switch.
    UINT32 MaxMode;
    UINT32 Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
    UINTN SizeOfInfo;
    // May lie above 4 GiB even though a pointer here cannot reach it.
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);

// Blt uses this byte order whatever PixelFormat the mode has; the firmware converts. It does not
// describe the frame buffer.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
    UINT8 Blue;
    UINT8 Green;
    UINT8 Red;
    UINT8 Reserved;
};

typedef UINT32 EFI_GRAPHICS_OUTPUT_BLT_OPERATION;

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    // Allocates Info for the caller, who frees it with FreePool, unlike Mode->Info, which belongs
    // to the protocol.
    EFI_STATUS(EFIAPI *QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                                  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
    EFI_STATUS(EFIAPI *SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
    // Delta is the length of a BltBuffer row in bytes, while the coordinates and sizes are in
    // pixels. It matters when the rectangle is part of a wider buffer.
    EFI_STATUS(EFIAPI *Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                            EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                            UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);

// ---- RNG -----------------------------------------------------------------

typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL {
    // The list size is in bytes, 16 for each algorithm, so a returned 48 means three.
    EFI_STATUS(EFIAPI *GetInfo)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                                EFI_RNG_ALGORITHM *RNGAlgorithmList);
    // A null RNGAlgorithm picks the firmware's default. On failure RNGValue must not be taken as
    // random.
    EFI_STATUS(EFIAPI *GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *RNGAlgorithm,
                               UINTN RNGValueLength, UINT8 *RNGValue);
};
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4);

// ---- PCI I/O -------------------------------------------------------------

typedef UINT32 EFI_PCI_IO_PROTOCOL_WIDTH;
// The low two bits give the element size as 1 << (Width & 3), and the group above them the
// stepping. EfiPciIoWidthFifoUint16 is 5, so 1 << 1 = 2 bytes. Fifo repeats the device address
// while the buffer advances; Fill advances the device address and repeats one buffer element.
enum : UINT32 {
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
    EfiPciIoWidthFifoUint8 = 4,
    EfiPciIoWidthFifoUint16 = 5,
    EfiPciIoWidthFifoUint32 = 6,
    EfiPciIoWidthFifoUint64 = 7,
    EfiPciIoWidthFillUint8 = 8,
    EfiPciIoWidthFillUint16 = 9,
    EfiPciIoWidthFillUint32 = 10,
    EfiPciIoWidthFillUint64 = 11,
    EfiPciIoWidthMaximum = 12,
};

typedef UINT32 EFI_PCI_IO_PROTOCOL_OPERATION;
typedef UINT32 EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION;

// Declared ahead because the two access structures take a pointer to it and it in turn contains
// them by value.
struct EFI_PCI_IO_PROTOCOL;

// Count is in elements of Width, not bytes: four elements of EfiPciIoWidthUint32 move 16 bytes.
// Offset is relative to the BAR.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
    EFI_STATUS(EFIAPI *Read)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                             UINT64 Offset, UINTN Count, void *Buffer);
    EFI_STATUS(EFIAPI *Write)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                              UINT64 Offset, UINTN Count, void *Buffer);
};

// Separate from the BAR access type because configuration space has no BAR index and a 32-bit
// offset. Exchanging the two would misplace the arguments.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_STATUS(EFIAPI *Read)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                             UINTN Count, void *Buffer);
    EFI_STATUS(EFIAPI *Write)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                              UINTN Count, void *Buffer);
};

struct EFI_PCI_IO_PROTOCOL {
    // Delay is in units of 100 ns. Result receives the last value read, also when the poll times
    // out.
    EFI_STATUS(EFIAPI *PollMem)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result);
    EFI_STATUS(EFIAPI *PollIo)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                               UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result);
    // Embedded, not pointed to: each pair of functions takes 8 bytes, which puts Mem at 8, Io at
    // 16 and Pci at 24.
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    EFI_STATUS(EFIAPI *CopyMem)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                                UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count);
    // May map less than asked and writes the real length to NumberOfBytes, so a long transfer is
    // done in pieces. The device gets DeviceAddress, not HostAddress, and Mapping is kept for
    // Unmap.
    EFI_STATUS(EFIAPI *Map)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                            void *HostAddress, UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress,
                            void **Mapping);
    EFI_STATUS(EFIAPI *Unmap)(EFI_PCI_IO_PROTOCOL *This, void *Mapping);
    EFI_STATUS(EFIAPI *AllocateBuffer)(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type,
                                       EFI_MEMORY_TYPE MemoryType, UINTN Pages, void **HostAddress,
                                       UINT64 Attributes);
    EFI_STATUS(EFIAPI *FreeBuffer)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, void *HostAddress);
    EFI_STATUS(EFIAPI *Flush)(EFI_PCI_IO_PROTOCOL *This);
    EFI_STATUS(EFIAPI *GetLocation)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                                    UINTN *DeviceNumber, UINTN *FunctionNumber);
    EFI_STATUS(EFIAPI *Attributes)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                   UINT64 Attributes, UINT64 *Result);
    EFI_STATUS(EFIAPI *GetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex, UINT64 *Supports,
                                         void **Resources);
    EFI_STATUS(EFIAPI *SetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT64 Attributes, UINT8 BarIndex,
                                         UINT64 *Offset, UINT64 *Length);
    // 64 bits wide and so at offset 72. RomImage follows at 80, and the end at 84 is padded to 88.
    UINT64 RomSize;
    void *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 8);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Map) == 36);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 80);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88);

// ---- Memory attribute ----------------------------------------------------

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    // The range is made of whole 4 KiB pages. The call cannot give one answer for pages with
    // differing attributes and then fails.
    EFI_STATUS(EFIAPI *GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                            UINT64 Length, UINT64 *Attributes);
    // Adds the given bits and leaves the others as they are. On a region with RO, setting XP gives
    // 0x20000 | 0x4000 = 0x24000; making it writable takes a separate ClearMemoryAttributes with
    // RO.
    EFI_STATUS(EFIAPI *SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                            UINT64 Length, UINT64 Attributes);
    EFI_STATUS(EFIAPI *ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                              EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 12);

// ---- GUIDs -------------------------------------------------------------
// Protocols and tables of the UEFI and TCG standards, then the stub's own
// tables for the kernel. Defined once, in guids.cpp, and hidden like every
// other object of the stub, so that code reaches them relative to the
// program counter.

#pragma GCC visibility push(hidden)
extern "C" {
extern const EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID;
extern const EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID;
extern const EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
extern const EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
// Goes to GetInfo and SetInfo as InformationType and selects EFI_FILE_INFO as the buffer's layout;
// it does not name a protocol.
extern const EFI_GUID EFI_FILE_INFO_ID;
extern const EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID;
extern const EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
extern const EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;
extern const EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;
extern const EFI_GUID CONSOLE_OUTPUT_DEVICE_GUID;
extern const EFI_GUID EFI_RNG_PROTOCOL_GUID;
// An RNGAlgorithm argument for GetRNG, not something to look up on a handle.
extern const EFI_GUID EFI_RNG_ALGORITHM_RAW;
extern const EFI_GUID EFI_PCI_IO_PROTOCOL_GUID;
extern const EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
extern const EFI_GUID EFI_TCG2_PROTOCOL_GUID;
extern const EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
// The VendorGuid of the variables that the UEFI standard defines, as passed to GetVariable and
// SetVariable.
extern const EFI_GUID EFI_GLOBAL_VARIABLE;
extern const EFI_GUID EFI_DTB_TABLE_GUID;
extern const EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID;
extern const EFI_GUID MOK_VARIABLE_GUID;

// The publisher and the reader of such a table find each other by these 16 bytes alone, so a
// changed value makes the table invisible without an error.
extern const EFI_GUID MEM_RESERVE_TABLE_GUID;
extern const EFI_GUID BOOT_MEMORY_MAP_TABLE_GUID;
extern const EFI_GUID SCREEN_INFO_TABLE_GUID;
extern const EFI_GUID RANDOM_SEED_TABLE_GUID;
extern const EFI_GUID CPU_STATE_TABLE_GUID;
extern const EFI_GUID TPM_LOG_TABLE_GUID;
extern const EFI_GUID VEXAL_EFI_INITRD_MEDIA_GUID;
}

#pragma GCC visibility pop
