// The UEFI and TCG definitions that the stub and the fake firmware share,
// checked against sources of their own: each GUID against its registered
// text form, each status code against its value, and every member of every
// table and protocol record against the layout that the standards' member
// order gives on a 32-bit target (4-byte pointers and UINTN, 8-byte
// aligned UINT64). A wrong value on both sides of the stub and the fake
// would pass every behaviour test; it cannot pass these.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "efi_stub/efi.h"
#include "efi_stub/tcg2.h"
#include "fake_devices.h"

namespace {

// Names each parameterized test after its row. It is generic, so any case type with a name member
// can use it. GoogleTest accepts only letters, digits and underscores in such names, and they must
// be unique within a table.
const auto by_name = [](const auto &info) { return std::string(info.param.name); };

// ---- GUIDs -------------------------------------------------------------------

std::string hex(const void *p, size_t n)
{
    static const char digit[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        const uint8_t b = static_cast<const uint8_t *>(p)[i];
        // High digit first, byte by byte in memory order. On a little-endian host a Data1 of
        // 0x5b1b31a1 therefore comes out as a1311b5b, not as it stands in the text form.
        s += digit[b >> 4];
        s += digit[b & 15];
    }
    return s;
}

struct guid_case {
    const char *name;
    // Points at the shared definition itself, so the test reads the very bytes that the stub and
    // the fake use.
    const EFI_GUID *guid;
    const char *text;
    EFI_GUID parsed; // the text read by the fake's parser, which this also checks
};

void PrintTo(const guid_case &c, std::ostream *os)
{
    *os << c.name;
}

// The name is turned into text before any macro expansion, so a row keeps the identifier as
// written. Taking its address requires each GUID to be an object, not a braced initializer.
#define GUID_ROW(name, text) guid_case{#name, &name, text, fake::guid_from_text(text)}

// Standard GUIDs as the UEFI and TCG standards register them; the
// stub's own as the kernel interface fixes them.
const guid_case guid_table[] = {
    GUID_ROW(EFI_LOADED_IMAGE_PROTOCOL_GUID, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"),
    GUID_ROW(EFI_DEVICE_PATH_PROTOCOL_GUID, "09576e91-6d3f-11d2-8e39-00a0c969723b"),
    GUID_ROW(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, "05c99a21-c70f-4ad2-8a5f-35df3343f51e"),
    GUID_ROW(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "964e5b22-6459-11d2-8e39-00a0c969723b"),
    GUID_ROW(EFI_FILE_INFO_ID, "09576e92-6d3f-11d2-8e39-00a0c969723b"),
    GUID_ROW(EFI_LOAD_FILE2_PROTOCOL_GUID, "4006c0c1-fcb3-403e-996d-4a6c8724e06d"),
    GUID_ROW(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "9042a9de-23dc-4a38-96fb-7aded080516a"),
    GUID_ROW(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, "387477c1-69c7-11d2-8e39-00a0c969723b"),
    GUID_ROW(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, "387477c2-69c7-11d2-8e39-00a0c969723b"),
    GUID_ROW(CONSOLE_OUTPUT_DEVICE_GUID, "d3b36f2c-d551-11d4-9a46-0090273fc14d"),
    GUID_ROW(EFI_RNG_PROTOCOL_GUID, "3152bca5-eade-433d-862e-c01cdc291f44"),
    GUID_ROW(EFI_RNG_ALGORITHM_RAW, "e43176d7-b6e8-4827-b784-7ffdc4b68561"),
    GUID_ROW(EFI_PCI_IO_PROTOCOL_GUID, "4cf5b200-68b8-4ca5-9eec-b23e3f50029a"),
    GUID_ROW(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, "f4560cf6-40ec-4b4a-a192-bf1d57d0b189"),
    GUID_ROW(EFI_TCG2_PROTOCOL_GUID, "607f766c-7455-42be-930b-e4d76db2720f"),
    GUID_ROW(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1e2ed096-30e2-4254-bd89-863bbef82325"),
    GUID_ROW(EFI_GLOBAL_VARIABLE, "8be4df61-93ca-11d2-aa0d-00e098032b8c"),
    GUID_ROW(EFI_DTB_TABLE_GUID, "b1b621d5-f19c-41a5-830b-d9152c69aae0"),
    GUID_ROW(EFI_RT_PROPERTIES_TABLE_GUID, "eb66918a-7eef-402a-842e-931d21c38ae9"),
    GUID_ROW(MOK_VARIABLE_GUID, "605dab50-e046-4300-abb6-3dd810dd8b23"),
    GUID_ROW(MEM_RESERVE_TABLE_GUID, "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"),
    GUID_ROW(BOOT_MEMORY_MAP_TABLE_GUID, "800f683f-d08b-423a-a293-965c3c6fe2b4"),
    GUID_ROW(SCREEN_INFO_TABLE_GUID, "e03fc20a-85dc-406e-b90e-4ab502371d95"),
    GUID_ROW(RANDOM_SEED_TABLE_GUID, "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"),
    GUID_ROW(CPU_STATE_TABLE_GUID, "ef79e4aa-3c3d-4989-b902-07a943e550d2"),
    GUID_ROW(TPM_LOG_TABLE_GUID, "b7799cb0-eca2-4943-9667-1fae07b747fa"),
    GUID_ROW(VEXAL_EFI_INITRD_MEDIA_GUID, "5568e427-68fc-4f3d-ac74-ca555231cc68"),
};

#undef GUID_ROW

// Needs no fake firmware: this and the later table tests only compare constants and types.
class Guids : public ::testing::TestWithParam<guid_case> {};

TEST_P(Guids, BytesMatchTheTextForm)
{
    const guid_case &c = GetParam();
    // Both sides become hex strings so that a failure shows the differing bytes. A mismatch can
    // come from the definition, from the text or from guid_from_text, and a mistake in the parser
    // would normally upset many rows at once.
    EXPECT_EQ(hex(c.guid, 16), hex(&c.parsed, 16)) << c.name << " is not " << c.text;
}

INSTANTIATE_TEST_SUITE_P(Registered, Guids, ::testing::ValuesIn(guid_table),
                         by_name);

// The parameterized tests run under the suite name Registered/Guids, so a plain TEST may share the
// name Guids without a clash of fixtures.
TEST(Guids, NoTwoAreAlike)
{
    // A copy-and-paste slip that gives two protocols one GUID makes the fake
    // and the stub find the wrong interface without any byte check failing.
    for (size_t i = 0; i < std::size(guid_table); i++) {
        // Starting at i + 1 compares each pair once and never a row with itself: 27 rows give 351
        // comparisons. EXPECT rather than ASSERT lets one run list every clash.
        for (size_t j = i + 1; j < std::size(guid_table); j++)
            EXPECT_NE(std::memcmp(guid_table[i].guid, guid_table[j].guid, 16), 0)
                << guid_table[i].name << " and " << guid_table[j].name;
    }
}

// ---- status codes -------------------------------------------------------------

struct status_case {
    const char *name;
    // The constant as the shared header defines it. A value too wide or too narrow for EFI_STATUS
    // would already be changed here, before it is compared.
    EFI_STATUS value;
    uint32_t want;
    // What EFI_ERROR() must say of the value. EFI_SUCCESS is the one row where it is false.
    bool error;
};

void PrintTo(const status_case &c, std::ostream *os)
{
    *os << c.name;
}

// The name is given once and used twice, as text and as value, so a row's label cannot drift away
// from the constant it tests.
#define STATUS_ROW(name, want, error) status_case{#name, name, want, error}

// An error is its code with bit 31 set, as EFI_STATUS is 32 bits wide here: EFI_NOT_FOUND is 14,
// or 0xE, and so 0x8000000E. On a 64-bit target the mark would be bit 63 and these values would
// not hold.
const status_case status_table[] = {
    STATUS_ROW(EFI_SUCCESS, 0x00000000u, false),
    STATUS_ROW(EFI_LOAD_ERROR, 0x80000001u, true),
    STATUS_ROW(EFI_INVALID_PARAMETER, 0x80000002u, true),
    STATUS_ROW(EFI_UNSUPPORTED, 0x80000003u, true),
    STATUS_ROW(EFI_BUFFER_TOO_SMALL, 0x80000005u, true),
    STATUS_ROW(EFI_NOT_READY, 0x80000006u, true),
    STATUS_ROW(EFI_OUT_OF_RESOURCES, 0x80000009u, true),
    STATUS_ROW(EFI_NOT_FOUND, 0x8000000Eu, true),
    STATUS_ROW(EFI_TIMEOUT, 0x80000012u, true),
};

#undef STATUS_ROW

class StatusCodes : public ::testing::TestWithParam<status_case> {};

TEST_P(StatusCodes, ValueAndErrorBit)
{
    const status_case &c = GetParam();
    EXPECT_EQ(c.value, c.want) << c.name;
    // Checked apart from the value because EFI_ERROR() is a definition of its own and can be wrong
    // while every constant is right.
    EXPECT_EQ(EFI_ERROR(c.value), c.error) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, StatusCodes, ::testing::ValuesIn(status_table),
                         by_name);

TEST(StatusCodes, AreUnsigned32BitWords)
{
    EXPECT_EQ(sizeof(EFI_STATUS), 4u);
    // In a signed type the error values would be negative, and would gain upper one bits when
    // widened to 64 bits.
    EXPECT_TRUE(std::is_unsigned_v<EFI_STATUS>);
    // All bits but the top one are set, so a macro that tested for any nonzero value would fail
    // here although it passes every row of the table.
    EXPECT_FALSE(EFI_ERROR(0x7FFFFFFFu)) << "only bit 31 marks an error";
}

// ---- numbered values the stub passes to the firmware ----------------------

struct value_case {
    const char *name;
    // 64 bits wide, as EFI_MEMORY_RUNTIME is bit 63. Enumerators and plain constants are widened
    // alike to fit one table.
    uint64_t value;
    uint64_t want;
};

void PrintTo(const value_case &c, std::ostream *os)
{
    *os << c.name;
}

// The cast would carry a sign along: if EVT_TIMER were defined as a negative 32-bit number, it
// would become 0xffffffff80000000 and differ from the 0x80000000 wanted.
#define VALUE_ROW(name, want) value_case{#name, static_cast<uint64_t>(name), want}

// The numbers are written out rather than counted up. If an enumerator were missing from an
// enumeration that numbers itself, each one after it would be off by one, and the first failing
// row shows where. A new constant that goes to or comes from the firmware needs a row here, since
// the fake would accept the stub's own wrong number.
const value_case value_table[] = {
    // EFI_MEMORY_TYPE, as AllocatePool, AllocatePages and the map use it.
    VALUE_ROW(EfiReservedMemoryType, 0),
    VALUE_ROW(EfiLoaderCode, 1),
    VALUE_ROW(EfiLoaderData, 2),
    VALUE_ROW(EfiBootServicesCode, 3),
    VALUE_ROW(EfiBootServicesData, 4),
    VALUE_ROW(EfiRuntimeServicesCode, 5),
    VALUE_ROW(EfiRuntimeServicesData, 6),
    VALUE_ROW(EfiConventionalMemory, 7),
    VALUE_ROW(EfiUnusableMemory, 8),
    VALUE_ROW(EfiACPIReclaimMemory, 9),
    VALUE_ROW(EfiACPIMemoryNVS, 10),
    VALUE_ROW(EfiMemoryMappedIO, 11),
    VALUE_ROW(EfiMemoryMappedIOPortSpace, 12),
    VALUE_ROW(EfiPalCode, 13),
    VALUE_ROW(EfiPersistentMemory, 14),
    VALUE_ROW(AllocateAnyPages, 0),
    VALUE_ROW(AllocateMaxAddress, 1),
    VALUE_ROW(AllocateAddress, 2),
    VALUE_ROW(EFI_MEMORY_WB, 0x8),
    VALUE_ROW(EFI_MEMORY_XP, 0x4000),
    VALUE_ROW(EFI_MEMORY_RO, 0x20000),
    VALUE_ROW(EFI_MEMORY_HOT_PLUGGABLE, 0x100000),
    VALUE_ROW(EFI_MEMORY_RUNTIME, 0x8000000000000000ull),
    VALUE_ROW(EFI_MEMORY_DESCRIPTOR_VERSION, 1),
    // Events and timers of the key wait.
    VALUE_ROW(EVT_TIMER, 0x80000000u),
    VALUE_ROW(EVT_NOTIFY_WAIT, 0x100),
    VALUE_ROW(EVT_NOTIFY_SIGNAL, 0x200),
    VALUE_ROW(TimerCancel, 0),
    VALUE_ROW(TimerPeriodic, 1),
    VALUE_ROW(TimerRelative, 2),
    VALUE_ROW(TPL_APPLICATION, 4),
    VALUE_ROW(TPL_CALLBACK, 8),
    VALUE_ROW(TPL_NOTIFY, 16),
    VALUE_ROW(AllHandles, 0),
    VALUE_ROW(ByProtocol, 2),
    VALUE_ROW(EFI_OPEN_PROTOCOL_GET_PROTOCOL, 0x02),
    VALUE_ROW(EFI_VARIABLE_NON_VOLATILE, 0x01),
    VALUE_ROW(EFI_VARIABLE_BOOTSERVICE_ACCESS, 0x02),
    VALUE_ROW(EFI_VARIABLE_RUNTIME_ACCESS, 0x04),
    VALUE_ROW(EFI_FILE_MODE_READ, 0x1),
    VALUE_ROW(EFI_FILE_DIRECTORY, 0x10),
    VALUE_ROW(MEDIA_DEVICE_PATH, 0x04),
    VALUE_ROW(MEDIA_VENDOR_DP, 0x03),
    VALUE_ROW(MEDIA_FILEPATH_DP, 0x04),
    VALUE_ROW(END_DEVICE_PATH_TYPE, 0x7F),
    VALUE_ROW(END_ENTIRE_DEVICE_PATH_SUBTYPE, 0xFF),
    VALUE_ROW(PixelRedGreenBlueReserved8BitPerColor, 0),
    VALUE_ROW(PixelBlueGreenRedReserved8BitPerColor, 1),
    VALUE_ROW(PixelBitMask, 2),
    VALUE_ROW(PixelBltOnly, 3),
    VALUE_ROW(EfiPciIoWidthUint16, 1),
    VALUE_ROW(EfiPciIoWidthUint32, 2),
    VALUE_ROW(EFI_RT_SUPPORTED_GET_VARIABLE, 0x0010),
    VALUE_ROW(EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP, 0x0080),
    // TCG: log formats, the event header version and the event types used.
    VALUE_ROW(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, 1),
    VALUE_ROW(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, 2),
    VALUE_ROW(EFI_TCG2_EVENT_HEADER_VERSION, 1),
    VALUE_ROW(EV_NO_ACTION, 3),
    VALUE_ROW(EV_EVENT_TAG, 6),
};

#undef VALUE_ROW

class NumberedValues : public ::testing::TestWithParam<value_case> {};

TEST_P(NumberedValues, AreTheStandardOnes)
{
    EXPECT_EQ(GetParam().value, GetParam().want) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Table, NumberedValues, ::testing::ValuesIn(value_table),
                         by_name);

// The table signatures are eight ASCII bytes, little-endian in the word.
TEST(TableSignatures, SpellTheirNames)
{
    // Kept inside the test as an unnamed type, since no other test needs these rows.
    const struct {
        uint64_t signature;
        const char *text;
    } rows[] = {{EFI_SYSTEM_TABLE_SIGNATURE, "IBI SYST"},
                {EFI_BOOT_SERVICES_SIGNATURE, "BOOTSERV"},
                {EFI_RUNTIME_SERVICES_SIGNATURE, "RUNTSERV"}};
    for (const auto &r : rows) {
        // One byte more than the signature and all zero, so the copied text is terminated for the
        // string comparison.
        char bytes[9] = {};
        std::memcpy(bytes, &r.signature, 8);
        EXPECT_STREQ(bytes, r.text);
    }
}

// ---- record layouts -----------------------------------------------------------

// What the standard declares a member to be: its size and its alignment on
// the 32-bit target. Pointers (functions included), handles, events and
// UINTN are 4 bytes; UINT64 and the address types 8, aligned to 8.
struct field {
    // Zero marks a flexible array, which takes no room of its own in the record.
    size_t size;
    // Must be at least 1, because align_up() divides by it. Packed records ignore it and use 1
    // throughout.
    size_t align;
};

// Written as numbers, not as sizeof expressions, so the expected layout does not depend on the
// headers under test. The rows therefore match only in a build with 4-byte pointers.
constexpr field ptr{4, 4};
// The same numbers as ptr, but kept apart so that each row reads like the declaration in the
// standard.
constexpr field uintn{4, 4};
// The 8-byte alignment is stated because not every 32-bit ABI gives it. The usual one for 32-bit
// x86 Linux aligns such a member to 4 inside a record, which would move PhysicalStart in
// EFI_MEMORY_DESCRIPTOR from 8 to 4.
constexpr field u64{8, 8};
constexpr field u32{4, 4};
constexpr field u16{2, 2};
constexpr field u8{1, 1};
// The alignment of 4 comes from Data1, the widest member. The type is no array of 16 bytes, which
// would have an alignment of 1.
constexpr field guid{16, 4};
// For byte arrays: the size grows with n but the alignment stays 1, so the 20-byte Digest causes
// no padding before it.
constexpr field bytes(size_t n)
{
    return {n, 1};
}
// For a record nested in another one. Its size must include its own tail padding, since the next
// member starts after that.
constexpr field record(size_t size, size_t align)
{
    return {size, align};
}
// A flexible array at the end: no size of its own.
constexpr field tail(size_t align)
{
    return {0, align};
}

// Nested records given by their totals, for example 8 + 4 * 4 = 24 for the table header and 4 + 2
// + 4 + 4 = 14 for the packed event header. Each of the six also has a row of its own in
// layout_table that checks it member by member, so a wrong total here contradicts that row.
constexpr field table_header = record(24, 8);
constexpr field efi_time = record(16, 4);
constexpr field pixel_bitmask = record(16, 4);
constexpr field device_path_header = record(4, 1);
constexpr field pci_access = record(8, 4);
constexpr field tcg2_event_header = record(14, 1);

struct member {
    const char *name;
    // Where the compiler put the member, in contrast to the position that the test works out from
    // standard.
    size_t offset; // as defined
    size_t size;   // as defined; 0 for a flexible array
    // Chosen by hand in each row from the standard's declaration. It must not be derived from the
    // defined type, or the test would compare the definition with itself.
    field standard;
};

struct layout_case {
    const char *name;
    size_t size;
    // The alignment of the whole record as defined. It decides where the record lands inside
    // another one and how far apart array elements lie.
    size_t align;
    // The test then expects no padding anywhere. FILEPATH_DEVICE_PATH is 4 + 2 = 6 bytes, and
    // EFI_TCG2_EVENT_HEADER has PCRIndex at offset 6, which is not a multiple of 4.
    bool packed; // byte-packed records (device-path nodes, TCG events)
    std::vector<member> members; // every member, in the standard's order
};

void PrintTo(const layout_case &c, std::ostream *os)
{
    *os << c.name;
}

// T may be one of the short aliases below, because only the member's name is turned into text.
// sizeof(T::m) needs no object of the type.
#define M(T, m, kind) member{#m, offsetof(T, m), sizeof(T::m), kind}
// sizeof cannot be applied to a flexible array, so the size is given as 0. The alignment still
// counts, as it can pad the offset of the array and the end of the record.
#define TAIL(T, m, align) member{#m, offsetof(T, m), 0, tail(align)}
// The type's name becomes the test's name, so the rows pass the full name here and keep the
// aliases for the members. The variable arguments fill the member list in the order written.
#define RECORD(T, packed, ...) layout_case{#T, sizeof(T), alignof(T), packed, {__VA_ARGS__}}

using BS = EFI_BOOT_SERVICES;
using RT = EFI_RUNTIME_SERVICES;
using ST = EFI_SYSTEM_TABLE;
using TOUT = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
using FILEP = EFI_FILE_PROTOCOL;
using PCI = EFI_PCI_IO_PROTOCOL;
using GOP_MODE = EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE;
using GOP_INFO = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;
using SPEC_ID = TCG_EfiSpecIDEventStruct;
using FILE_SYSTEM = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
using TEXT_IN = EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
using FROM_TEXT = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL;
using MEMORY_ATTRIBUTE = EFI_MEMORY_ATTRIBUTE_PROTOCOL;
using PCI_CONFIG = EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS;

// Worked through for EFI_MEMORY_DESCRIPTOR: Type takes 0 to 4, PhysicalStart is aligned up to 8,
// and the other three follow at 16, 24 and 32, for a size of 40. EFI_SYSTEM_TABLE is a 24-byte
// header and twelve 4-byte members, 72 in all. Members need their place in the list even if the
// stub never uses them, because each one moves those after it. Two members of equal size that were
// swapped in a definition show up as two wrong offsets.
const layout_case layout_table[] = {
    RECORD(EFI_GUID, false, M(EFI_GUID, Data1, u32), M(EFI_GUID, Data2, u16), M(EFI_GUID, Data3, u16),
           M(EFI_GUID, Data4, bytes(8))),
    RECORD(EFI_TABLE_HEADER, false, M(EFI_TABLE_HEADER, Signature, u64), M(EFI_TABLE_HEADER, Revision, u32),
           M(EFI_TABLE_HEADER, HeaderSize, u32), M(EFI_TABLE_HEADER, CRC32, u32),
           M(EFI_TABLE_HEADER, Reserved, u32)),
    RECORD(EFI_SYSTEM_TABLE, false, M(ST, Hdr, table_header), M(ST, FirmwareVendor, ptr),
           M(ST, FirmwareRevision, u32), M(ST, ConsoleInHandle, ptr), M(ST, ConIn, ptr),
           M(ST, ConsoleOutHandle, ptr), M(ST, ConOut, ptr), M(ST, StandardErrorHandle, ptr), M(ST, StdErr, ptr),
           M(ST, RuntimeServices, ptr), M(ST, BootServices, ptr), M(ST, NumberOfTableEntries, uintn),
           M(ST, ConfigurationTable, ptr)),
    RECORD(EFI_BOOT_SERVICES, false, M(BS, Hdr, table_header),
           // Task priority
           M(BS, RaiseTPL, ptr), M(BS, RestoreTPL, ptr),
           // Memory
           M(BS, AllocatePages, ptr), M(BS, FreePages, ptr), M(BS, GetMemoryMap, ptr), M(BS, AllocatePool, ptr),
           M(BS, FreePool, ptr),
           // Events and timers
           M(BS, CreateEvent, ptr), M(BS, SetTimer, ptr), M(BS, WaitForEvent, ptr), M(BS, SignalEvent, ptr),
           M(BS, CloseEvent, ptr), M(BS, CheckEvent, ptr),
           // Protocol handlers
           M(BS, InstallProtocolInterface, ptr), M(BS, ReinstallProtocolInterface, ptr),
           M(BS, UninstallProtocolInterface, ptr), M(BS, HandleProtocol, ptr), M(BS, Reserved, ptr),
           M(BS, RegisterProtocolNotify, ptr), M(BS, LocateHandle, ptr), M(BS, LocateDevicePath, ptr),
           M(BS, InstallConfigurationTable, ptr),
           // Images
           M(BS, LoadImage, ptr), M(BS, StartImage, ptr), M(BS, Exit, ptr), M(BS, UnloadImage, ptr),
           M(BS, ExitBootServices, ptr),
           // Miscellaneous
           M(BS, GetNextMonotonicCount, ptr), M(BS, Stall, ptr), M(BS, SetWatchdogTimer, ptr),
           // Driver support
           M(BS, ConnectController, ptr), M(BS, DisconnectController, ptr),
           // Open and close protocol
           M(BS, OpenProtocol, ptr), M(BS, CloseProtocol, ptr), M(BS, OpenProtocolInformation, ptr),
           // Library
           M(BS, ProtocolsPerHandle, ptr), M(BS, LocateHandleBuffer, ptr), M(BS, LocateProtocol, ptr),
           M(BS, InstallMultipleProtocolInterfaces, ptr), M(BS, UninstallMultipleProtocolInterfaces, ptr),
           // 32-bit CRC
           M(BS, CalculateCrc32, ptr),
           // Miscellaneous
           M(BS, CopyMem, ptr), M(BS, SetMem, ptr), M(BS, CreateEventEx, ptr)),
    RECORD(EFI_RUNTIME_SERVICES, false, M(RT, Hdr, table_header),
           // Time
           M(RT, GetTime, ptr), M(RT, SetTime, ptr), M(RT, GetWakeupTime, ptr), M(RT, SetWakeupTime, ptr),
           // Virtual memory
           M(RT, SetVirtualAddressMap, ptr), M(RT, ConvertPointer, ptr),
           // Variables
           M(RT, GetVariable, ptr), M(RT, GetNextVariableName, ptr), M(RT, SetVariable, ptr),
           // Miscellaneous
           M(RT, GetNextHighMonotonicCount, ptr), M(RT, ResetSystem, ptr),
           // Capsules
           M(RT, UpdateCapsule, ptr), M(RT, QueryCapsuleCapabilities, ptr),
           // Variable information
           M(RT, QueryVariableInfo, ptr)),
    RECORD(EFI_CONFIGURATION_TABLE, false, M(EFI_CONFIGURATION_TABLE, VendorGuid, guid),
           M(EFI_CONFIGURATION_TABLE, VendorTable, ptr)),
    RECORD(EFI_RT_PROPERTIES_TABLE, false, M(EFI_RT_PROPERTIES_TABLE, Version, u16),
           M(EFI_RT_PROPERTIES_TABLE, Length, u16), M(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported, u32)),
    RECORD(EFI_MEMORY_DESCRIPTOR, false, M(EFI_MEMORY_DESCRIPTOR, Type, u32),
           M(EFI_MEMORY_DESCRIPTOR, PhysicalStart, u64), M(EFI_MEMORY_DESCRIPTOR, VirtualStart, u64),
           M(EFI_MEMORY_DESCRIPTOR, NumberOfPages, u64), M(EFI_MEMORY_DESCRIPTOR, Attribute, u64)),
    RECORD(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, false, M(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, AgentHandle, ptr),
           M(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, ControllerHandle, ptr),
           M(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, Attributes, u32),
           M(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, OpenCount, u32)),
    RECORD(EFI_TIME, false, M(EFI_TIME, Year, u16), M(EFI_TIME, Month, u8), M(EFI_TIME, Day, u8),
           M(EFI_TIME, Hour, u8), M(EFI_TIME, Minute, u8), M(EFI_TIME, Second, u8), M(EFI_TIME, Pad1, u8),
           M(EFI_TIME, Nanosecond, u32), M(EFI_TIME, TimeZone, u16), M(EFI_TIME, Daylight, u8),
           M(EFI_TIME, Pad2, u8)),
    RECORD(EFI_TIME_CAPABILITIES, false, M(EFI_TIME_CAPABILITIES, Resolution, u32),
           M(EFI_TIME_CAPABILITIES, Accuracy, u32), M(EFI_TIME_CAPABILITIES, SetsToZero, u8)),
    RECORD(EFI_DEVICE_PATH_PROTOCOL, true, M(EFI_DEVICE_PATH_PROTOCOL, Type, u8),
           M(EFI_DEVICE_PATH_PROTOCOL, SubType, u8), M(EFI_DEVICE_PATH_PROTOCOL, Length, bytes(2))),
    RECORD(VENDOR_DEVICE_PATH, true, M(VENDOR_DEVICE_PATH, Header, device_path_header),
           M(VENDOR_DEVICE_PATH, Guid, guid)),
    RECORD(FILEPATH_DEVICE_PATH, true, M(FILEPATH_DEVICE_PATH, Header, device_path_header),
           M(FILEPATH_DEVICE_PATH, PathName, u16)),
    RECORD(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, false,
           M(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDeviceNode, ptr),
           M(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath, ptr)),
    RECORD(EFI_INPUT_KEY, false, M(EFI_INPUT_KEY, ScanCode, u16), M(EFI_INPUT_KEY, UnicodeChar, u16)),
    RECORD(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, false, M(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, Reset, ptr),
           M(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke, ptr), M(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey, ptr)),
    RECORD(SIMPLE_TEXT_OUTPUT_MODE, false, M(SIMPLE_TEXT_OUTPUT_MODE, MaxMode, u32),
           M(SIMPLE_TEXT_OUTPUT_MODE, Mode, u32), M(SIMPLE_TEXT_OUTPUT_MODE, Attribute, u32),
           M(SIMPLE_TEXT_OUTPUT_MODE, CursorColumn, u32), M(SIMPLE_TEXT_OUTPUT_MODE, CursorRow, u32),
           M(SIMPLE_TEXT_OUTPUT_MODE, CursorVisible, u8)),
    RECORD(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, false, M(TOUT, Reset, ptr), M(TOUT, OutputString, ptr),
           M(TOUT, TestString, ptr), M(TOUT, QueryMode, ptr), M(TOUT, SetMode, ptr), M(TOUT, SetAttribute, ptr),
           M(TOUT, ClearScreen, ptr), M(TOUT, SetCursorPosition, ptr), M(TOUT, EnableCursor, ptr),
           M(TOUT, Mode, ptr)),
    RECORD(EFI_LOADED_IMAGE_PROTOCOL, false, M(EFI_LOADED_IMAGE_PROTOCOL, Revision, u32),
           M(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle, ptr), M(EFI_LOADED_IMAGE_PROTOCOL, SystemTable, ptr),
           M(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle, ptr), M(EFI_LOADED_IMAGE_PROTOCOL, FilePath, ptr),
           M(EFI_LOADED_IMAGE_PROTOCOL, Reserved, ptr), M(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize, u32),
           M(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions, ptr), M(EFI_LOADED_IMAGE_PROTOCOL, ImageBase, ptr),
           M(EFI_LOADED_IMAGE_PROTOCOL, ImageSize, u64), M(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType, u32),
           M(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType, u32), M(EFI_LOADED_IMAGE_PROTOCOL, Unload, ptr)),
    RECORD(EFI_FILE_IO_TOKEN, false, M(EFI_FILE_IO_TOKEN, Event, ptr), M(EFI_FILE_IO_TOKEN, Status, uintn),
           M(EFI_FILE_IO_TOKEN, BufferSize, uintn), M(EFI_FILE_IO_TOKEN, Buffer, ptr)),
    RECORD(EFI_FILE_PROTOCOL, false, M(FILEP, Revision, u64), M(FILEP, Open, ptr), M(FILEP, Close, ptr),
           M(FILEP, Delete, ptr), M(FILEP, Read, ptr), M(FILEP, Write, ptr), M(FILEP, GetPosition, ptr),
           M(FILEP, SetPosition, ptr), M(FILEP, GetInfo, ptr), M(FILEP, SetInfo, ptr), M(FILEP, Flush, ptr),
           M(FILEP, OpenEx, ptr), M(FILEP, ReadEx, ptr), M(FILEP, WriteEx, ptr), M(FILEP, FlushEx, ptr)),
    RECORD(EFI_FILE_INFO, false, M(EFI_FILE_INFO, Size, u64), M(EFI_FILE_INFO, FileSize, u64),
           M(EFI_FILE_INFO, PhysicalSize, u64), M(EFI_FILE_INFO, CreateTime, efi_time),
           M(EFI_FILE_INFO, LastAccessTime, efi_time), M(EFI_FILE_INFO, ModificationTime, efi_time),
           M(EFI_FILE_INFO, Attribute, u64), TAIL(EFI_FILE_INFO, FileName, 2)),
    RECORD(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, false, M(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, Revision, u64),
           M(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume, ptr)),
    RECORD(EFI_LOAD_FILE2_PROTOCOL, false, M(EFI_LOAD_FILE2_PROTOCOL, LoadFile, ptr)),
    RECORD(EFI_PIXEL_BITMASK, false, M(EFI_PIXEL_BITMASK, RedMask, u32), M(EFI_PIXEL_BITMASK, GreenMask, u32),
           M(EFI_PIXEL_BITMASK, BlueMask, u32), M(EFI_PIXEL_BITMASK, ReservedMask, u32)),
    RECORD(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, false, M(GOP_INFO, Version, u32),
           M(GOP_INFO, HorizontalResolution, u32), M(GOP_INFO, VerticalResolution, u32),
           M(GOP_INFO, PixelFormat, u32), M(GOP_INFO, PixelInformation, pixel_bitmask),
           M(GOP_INFO, PixelsPerScanLine, u32)),
    RECORD(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, false, M(GOP_MODE, MaxMode, u32), M(GOP_MODE, Mode, u32),
           M(GOP_MODE, Info, ptr), M(GOP_MODE, SizeOfInfo, uintn), M(GOP_MODE, FrameBufferBase, u64),
           M(GOP_MODE, FrameBufferSize, uintn)),
    RECORD(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, false, M(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Blue, u8),
           M(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Green, u8), M(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Red, u8),
           M(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Reserved, u8)),
    RECORD(EFI_GRAPHICS_OUTPUT_PROTOCOL, false, M(EFI_GRAPHICS_OUTPUT_PROTOCOL, QueryMode, ptr),
           M(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode, ptr), M(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt, ptr),
           M(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode, ptr)),
    RECORD(EFI_RNG_PROTOCOL, false, M(EFI_RNG_PROTOCOL, GetInfo, ptr), M(EFI_RNG_PROTOCOL, GetRNG, ptr)),
    RECORD(EFI_PCI_IO_PROTOCOL_ACCESS, false, M(EFI_PCI_IO_PROTOCOL_ACCESS, Read, ptr),
           M(EFI_PCI_IO_PROTOCOL_ACCESS, Write, ptr)),
    RECORD(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS, false, M(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS, Read, ptr),
           M(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS, Write, ptr)),
    RECORD(EFI_PCI_IO_PROTOCOL, false, M(PCI, PollMem, ptr), M(PCI, PollIo, ptr), M(PCI, Mem, pci_access),
           M(PCI, Io, pci_access), M(PCI, Pci, pci_access), M(PCI, CopyMem, ptr), M(PCI, Map, ptr),
           M(PCI, Unmap, ptr), M(PCI, AllocateBuffer, ptr), M(PCI, FreeBuffer, ptr), M(PCI, Flush, ptr),
           M(PCI, GetLocation, ptr), M(PCI, Attributes, ptr), M(PCI, GetBarAttributes, ptr),
           M(PCI, SetBarAttributes, ptr), M(PCI, RomSize, u64), M(PCI, RomImage, ptr)),
    RECORD(EFI_MEMORY_ATTRIBUTE_PROTOCOL, false, M(EFI_MEMORY_ATTRIBUTE_PROTOCOL, GetMemoryAttributes, ptr),
           M(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes, ptr),
           M(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes, ptr)),
    // TCG
    RECORD(EFI_TCG2_VERSION, false, M(EFI_TCG2_VERSION, Major, u8), M(EFI_TCG2_VERSION, Minor, u8)),
    RECORD(EFI_TCG2_EVENT_HEADER, true, M(EFI_TCG2_EVENT_HEADER, HeaderSize, u32),
           M(EFI_TCG2_EVENT_HEADER, HeaderVersion, u16), M(EFI_TCG2_EVENT_HEADER, PCRIndex, u32),
           M(EFI_TCG2_EVENT_HEADER, EventType, u32)),
    RECORD(EFI_TCG2_EVENT, true, M(EFI_TCG2_EVENT, Size, u32), M(EFI_TCG2_EVENT, Header, tcg2_event_header),
           TAIL(EFI_TCG2_EVENT, Event, 1)),
    RECORD(TCG_PCClientTaggedEvent, true, M(TCG_PCClientTaggedEvent, taggedEventID, u32),
           M(TCG_PCClientTaggedEvent, taggedEventDataSize, u32), TAIL(TCG_PCClientTaggedEvent, taggedEventData, 1)),
    RECORD(TCG_PCR_EVENT, true, M(TCG_PCR_EVENT, PCRIndex, u32), M(TCG_PCR_EVENT, EventType, u32),
           M(TCG_PCR_EVENT, Digest, bytes(20)), M(TCG_PCR_EVENT, EventSize, u32), TAIL(TCG_PCR_EVENT, Event, 1)),
    RECORD(TCG_PCR_EVENT2_HEADER, true, M(TCG_PCR_EVENT2_HEADER, PCRIndex, u32),
           M(TCG_PCR_EVENT2_HEADER, EventType, u32), M(TCG_PCR_EVENT2_HEADER, DigestCount, u32)),
    RECORD(TCG_EfiSpecIdEventAlgorithmSize, true, M(TCG_EfiSpecIdEventAlgorithmSize, algorithmId, u16),
           M(TCG_EfiSpecIdEventAlgorithmSize, digestSize, u16)),
    RECORD(TCG_EfiSpecIDEventStruct, true, M(SPEC_ID, signature, bytes(16)), M(SPEC_ID, platformClass, u32),
           M(SPEC_ID, specVersionMinor, u8), M(SPEC_ID, specVersionMajor, u8), M(SPEC_ID, specErrata, u8),
           M(SPEC_ID, uintnSize, u8), M(SPEC_ID, numberOfAlgorithms, u32), TAIL(SPEC_ID, digestSizes, 1)),
    RECORD(EFI_TCG2_FINAL_EVENTS_TABLE, false, M(EFI_TCG2_FINAL_EVENTS_TABLE, Version, u64),
           M(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents, u64), TAIL(EFI_TCG2_FINAL_EVENTS_TABLE, Event, 1)),
    RECORD(EFI_TCG2_PROTOCOL, false, M(EFI_TCG2_PROTOCOL, GetCapability, ptr),
           M(EFI_TCG2_PROTOCOL, GetEventLog, ptr), M(EFI_TCG2_PROTOCOL, HashLogExtendEvent, ptr),
           M(EFI_TCG2_PROTOCOL, SubmitCommand, ptr), M(EFI_TCG2_PROTOCOL, GetActivePcrBanks, ptr),
           M(EFI_TCG2_PROTOCOL, SetActivePcrBanks, ptr), M(EFI_TCG2_PROTOCOL, GetResultOfSetActivePcrBanks, ptr)),
};

#undef M
#undef TAIL
#undef RECORD

size_t align_up(size_t x, size_t a)
{
    // Rounds x up to the next multiple of a and leaves exact multiples alone: 4 with 8 gives 11 /
    // 8 * 8 = 8, and 8 with 8 gives 15 / 8 * 8 = 8. The division also works for an a that is no
    // power of two, but a must not be 0.
    return (x + a - 1) / a * a;
}

class Layouts : public ::testing::TestWithParam<layout_case> {};

TEST_P(Layouts, EveryMemberWhereTheStandardPutsIt)
{
    const layout_case &c = GetParam();
    // The offset where the next member may start. It moves on by the standard's numbers alone,
    // never by the defined ones.
    size_t at = 0;
    // The strictest alignment met so far, which becomes the alignment of the whole record. It
    // stays 1 for a packed one.
    size_t align = 1;
    for (const member &m : c.members) {
        const size_t a = c.packed ? 1 : m.standard.align;
        // Padding goes in before the member, as a C compiler lays it out, so the order is align,
        // compare, then advance.
        at = align_up(at, a);
        align = std::max(align, a);
        // One misplaced member usually makes those after it fail too. The first line reported for
        // a record is the one to look at.
        EXPECT_EQ(m.offset, at) << c.name << "." << m.name;
        // A flexible array has no size to compare, so its offset is the whole check.
        if (m.standard.size != 0) {
            EXPECT_EQ(m.size, m.standard.size) << c.name << "." << m.name;
        }
        at += m.standard.size;
    }
    // The end is rounded up to the record's alignment: SIMPLE_TEXT_OUTPUT_MODE has five words and
    // one byte, 21 bytes, and so a size of 24. This also catches an extra member at the end of a
    // definition, unless it fits into that padding.
    EXPECT_EQ(c.size, align_up(at, align)) << c.name;
    EXPECT_EQ(c.align, align) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Records, Layouts, ::testing::ValuesIn(layout_table),
                         by_name);

// ---- calling the firmware --------------------------------------------------

// The sizes of a member's parameters, as its pointer type declares them.
template <typename R, typename... A> std::vector<size_t> parameter_sizes(R (*)(A...))
{
    // The compiler deduces A from the type of the pointer, so the function behind it is never
    // called and may be null. The sizes come in the order of declaration, and a function without
    // parameters would give an empty list.
    return {sizeof(A)...};
}

struct call_case {
    const char *name;
    // Taken from the member's declared type at compile time, so changing a prototype in the header
    // changes this side only.
    std::vector<size_t> defined;
    std::vector<size_t> standard; // This, handles, pointers, UINTN 4; UINT64 and addresses 8; BOOLEAN 1
};

void PrintTo(const call_case &c, std::ostream *os)
{
    *os << c.name;
}

// decltype gives the member's pointer type, and the cast makes a null pointer of that type for
// parameter_sizes() to deduce from. The type is part of the name because several records share
// member names: Reset belongs to both TOUT and TEXT_IN, which gives TOUT_Reset and TEXT_IN_Reset.
#define CALL(T, m, ...) call_case{#T "_" #m, parameter_sizes(static_cast<decltype(T::m)>(nullptr)), {__VA_ARGS__}}

// Every member that the stub calls or the fake serves, and SetWatchdogTimer
// for its 64-bit code. A 64-bit parameter declared as a word (or the
// reverse) shifts every later argument on the target's registers and stack,
// and the host tests cannot see it: the stub and the fake share the mistake.
const call_case call_table[] = {
    CALL(BS, AllocatePages, 4, 4, 4, 4),
    CALL(BS, FreePages, 8, 4),
    CALL(BS, GetMemoryMap, 4, 4, 4, 4, 4),
    CALL(BS, AllocatePool, 4, 4, 4),
    CALL(BS, FreePool, 4),
    CALL(BS, CreateEvent, 4, 4, 4, 4, 4),
    CALL(BS, SetTimer, 4, 4, 8),
    CALL(BS, WaitForEvent, 4, 4, 4),
    CALL(BS, SignalEvent, 4),
    CALL(BS, CloseEvent, 4),
    CALL(BS, CheckEvent, 4),
    CALL(BS, InstallProtocolInterface, 4, 4, 4, 4),
    CALL(BS, UninstallProtocolInterface, 4, 4, 4),
    CALL(BS, HandleProtocol, 4, 4, 4),
    CALL(BS, LocateHandle, 4, 4, 4, 4, 4),
    CALL(BS, LocateDevicePath, 4, 4, 4),
    CALL(BS, InstallConfigurationTable, 4, 4),
    CALL(BS, ExitBootServices, 4, 4),
    CALL(BS, Stall, 4),
    CALL(BS, SetWatchdogTimer, 4, 8, 4, 4),
    CALL(BS, DisconnectController, 4, 4, 4),
    CALL(BS, OpenProtocol, 4, 4, 4, 4, 4, 4),
    CALL(BS, CloseProtocol, 4, 4, 4, 4),
    CALL(BS, LocateHandleBuffer, 4, 4, 4, 4, 4),
    CALL(BS, LocateProtocol, 4, 4, 4),
    CALL(RT, GetVariable, 4, 4, 4, 4, 4),
    CALL(RT, SetVariable, 4, 4, 4, 4, 4),
    CALL(RT, SetVirtualAddressMap, 4, 4, 4, 4),
    CALL(TOUT, OutputString, 4, 4),
    CALL(TOUT, Reset, 4, 1),
    CALL(TOUT, TestString, 4, 4),
    CALL(TOUT, QueryMode, 4, 4, 4, 4),
    CALL(TOUT, SetMode, 4, 4),
    CALL(TOUT, SetAttribute, 4, 4),
    CALL(TOUT, ClearScreen, 4),
    CALL(TOUT, SetCursorPosition, 4, 4, 4),
    CALL(TOUT, EnableCursor, 4, 1),
    CALL(TEXT_IN, Reset, 4, 1),
    CALL(TEXT_IN, ReadKeyStroke, 4, 4),
    CALL(EFI_TCG2_PROTOCOL, GetEventLog, 4, 4, 4, 4, 4),
    CALL(EFI_TCG2_PROTOCOL, HashLogExtendEvent, 4, 8, 8, 8, 4),
    CALL(FILE_SYSTEM, OpenVolume, 4, 4),
    CALL(FILEP, Open, 4, 4, 4, 8, 8),
    CALL(FILEP, Close, 4),
    CALL(FILEP, Read, 4, 4, 4),
    CALL(FILEP, GetInfo, 4, 4, 4, 4),
    CALL(EFI_LOAD_FILE2_PROTOCOL, LoadFile, 4, 4, 1, 4, 4),
    CALL(FROM_TEXT, ConvertTextToDevicePath, 4),
    CALL(EFI_GRAPHICS_OUTPUT_PROTOCOL, QueryMode, 4, 4, 4, 4),
    CALL(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode, 4, 4),
    CALL(EFI_RNG_PROTOCOL, GetInfo, 4, 4, 4),
    CALL(EFI_RNG_PROTOCOL, GetRNG, 4, 4, 4, 4),
    CALL(PCI, GetLocation, 4, 4, 4, 4, 4),
    CALL(PCI_CONFIG, Read, 4, 4, 4, 4, 4),
    CALL(PCI_CONFIG, Write, 4, 4, 4, 4, 4),
    CALL(MEMORY_ATTRIBUTE, GetMemoryAttributes, 4, 8, 8, 4),
    CALL(MEMORY_ATTRIBUTE, SetMemoryAttributes, 4, 8, 8, 8),
    CALL(MEMORY_ATTRIBUTE, ClearMemoryAttributes, 4, 8, 8, 8),
};

#undef CALL

class Calls : public ::testing::TestWithParam<call_case> {};

TEST_P(Calls, ParametersHaveTheStandardSizes)
{
    // Comparing the lists covers the number of parameters as well as their sizes. AllocatePages
    // ends in a 4 because it takes a pointer to the address, while FreePages starts with an 8
    // because it takes the address itself. Two parameters of equal size that changed places would
    // not be noticed here.
    EXPECT_EQ(GetParam().defined, GetParam().standard) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Members, Calls, ::testing::ValuesIn(call_table), by_name);

} // namespace
