// The fake firmware itself: the tests of the stub rely on these behaviours.
#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/cpu.h"
#include "host_cpu.h"
#include "stub_test.h"

namespace {

using fake::Service;

// The distance in bytes from one descriptor to the next in what GetMemoryMap writes. It is larger
// than sizeof(EFI_MEMORY_DESCRIPTOR), which is 40, so a buffer filled by the fake must be walked
// by this stride and not by array index.
constexpr UINTN edk2_descriptor = 48;

// Compares whole descriptors byte for byte, attributes and any padding included. The sizes are
// compared first so that memcmp does not run past the shorter vector.
bool same_map(const std::vector<EFI_MEMORY_DESCRIPTOR> &a, const std::vector<EFI_MEMORY_DESCRIPTOR> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
}

// Looks for the text anywhere inside a recorded error, so a caller can give just the telling part
// of a message.
bool has_error(const fake::FakeFirmware &fw, const std::string &text)
{
    for (const std::string &e : fw.errors()) {
        if (e.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// Addresses of pages handed out by the fake are also host pointers, so a test can touch the memory
// itself. The cast goes through uintptr_t because EFI_PHYSICAL_ADDRESS has 64 bits and a pointer
// here has 32; an address above 4 GiB would lose its upper half.
uint8_t *bytes_at(EFI_PHYSICAL_ADDRESS a)
{
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(a));
}

// GoogleTest builds a new fixture for each test, so every test starts with its own firmware. fw
// must stay the first member: bs and rt are initialised from its table, and members are
// initialised in the order of declaration.
class Firmware : public ::testing::Test {
protected:
    fake::FakeFirmware fw;
    EFI_BOOT_SERVICES *bs = fw.table()->BootServices;
    EFI_RUNTIME_SERVICES *rt = fw.table()->RuntimeServices;
};

// Constructing the fake is enough to point the stub's global system_table at it. The captureless
// lambdas further down rely on this when they reach the console through system_table.
TEST_F(Firmware, TableIsTheStubsSystemTable)
{
    EXPECT_EQ(system_table, fw.table());
    EXPECT_EQ(fw.table()->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
    EXPECT_EQ(fw.table()->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
}

TEST_F(Firmware, NthCallFailsWithoutEffect)
{
    // The number counts calls of this one service. Of the three allocations the second is refused;
    // it still counts as a call, so calls() gives 3 while pool_blocks() gives 2.
    fw.fail_nth(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
    void *a = nullptr, *b = nullptr, *c = nullptr;
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &a), EFI_SUCCESS);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &b), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &c), EFI_SUCCESS);
    EXPECT_EQ(fw.calls(Service::AllocatePool), 3u);
    EXPECT_EQ(fw.pool_blocks(), 2u);
    EXPECT_NE(fw.leaks(), "");
    bs->FreePool(a);
    bs->FreePool(c);
    EXPECT_EQ(fw.leaks(), "");

    // With FreePool refusing each time, the block stays allocated, and a second attempt on the
    // same pointer meets the same refusal. The one block left is the one allocated on the line
    // before.
    fw.fail_always(Service::FreePool, EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 1, &a), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.pool_blocks(), 1u);
}

// Neither address came from an allocation: one is a variable on the stack, the other a page nobody
// took. The two services answer with different statuses, but each misuse adds one entry to
// errors().
TEST_F(Firmware, BadFreesAreReported)
{
    int x;
    EXPECT_EQ(bs->FreePool(&x), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->FreePages(0x1000, 1), EFI_NOT_FOUND);
    EXPECT_EQ(fw.errors().size(), 2u);
}

TEST_F(Firmware, TablesKeepTheirRecordsOutOfTheLeaks)
{
    void *record = nullptr;
    bs->AllocatePool(EfiACPIReclaimMemory, 16, &record);
    // A block that a configuration table points at does not count as a leak, since such a record
    // is meant to outlive the stub. The excuse lasts as long as the entry does.
    EXPECT_EQ(bs->InstallConfigurationTable(&TPM_LOG_TABLE_GUID, record), EFI_SUCCESS);
    EXPECT_EQ(fw.leaks(), "");
    EXPECT_EQ(fw.table()->NumberOfTableEntries, 1u);
    EXPECT_EQ(fw.config_table(TPM_LOG_TABLE_GUID), record);
    // A null pointer removes the entry, and removing it again finds nothing. Removal does not free
    // the record: the block shows up as a leak from here on, until FreePool takes it.
    EXPECT_EQ(bs->InstallConfigurationTable(&TPM_LOG_TABLE_GUID, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.table()->NumberOfTableEntries, 0u);
    EXPECT_EQ(bs->InstallConfigurationTable(&TPM_LOG_TABLE_GUID, nullptr), EFI_NOT_FOUND);
    EXPECT_NE(fw.leaks(), "");
    bs->FreePool(record);
}

TEST_F(Firmware, HandlesAndProtocols)
{
    int gop = 0, other = 0;
    EXPECT_EQ(fw.calls(Service::LocateHandle), 0u);
    UINTN size = 0;
    // With no handle carrying the protocol the answer is EFI_NOT_FOUND even though the size is 0.
    // EFI_BUFFER_TOO_SMALL, as in the next query, means that there is something to fetch.
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
              EFI_NOT_FOUND);
    EFI_HANDLE h1 = fw.add_handle_with(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
    EFI_HANDLE h2 = fw.add_handle_with(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &other);
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    // Two handles of four bytes each, so the tests expect a build with 32-bit pointers. The size
    // written by the refused call then serves as the buffer size for the next one.
    EXPECT_EQ(size, 8u);
    EFI_HANDLE found[2];
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, found), EFI_SUCCESS);
    EXPECT_EQ(found[0], h1);
    EXPECT_EQ(found[1], h2);
    void *iface = nullptr;
    EXPECT_EQ(bs->HandleProtocol(h2, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &iface), EFI_SUCCESS);
    EXPECT_EQ(iface, &other);
    EXPECT_EQ(bs->HandleProtocol(h2, &EFI_PCI_IO_PROTOCOL_GUID, &iface), EFI_UNSUPPORTED);
    // LocateProtocol takes no handle and answers with the interface that was added first, here gop
    // and not other.
    EXPECT_EQ(bs->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &iface), EFI_SUCCESS);
    EXPECT_EQ(iface, &gop);
}

TEST_F(Firmware, DevicePathLookupTakesTheLongestPrefix)
{
    // A vendor media node then the end node, as firmware offers the initrd.
    struct __attribute__((packed)) {
        VENDOR_DEVICE_PATH vendor;
        EFI_DEVICE_PATH_PROTOCOL end;
    } path = {{{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}}, VEXAL_EFI_INITRD_MEDIA_GUID},
              {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
    int load_file = 0;
    EFI_HANDLE h = fw.add_handle_with(EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file);
    fw.add_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID, &path);

    EFI_DEVICE_PATH_PROTOCOL *remaining = &path.vendor.Header;
    EFI_HANDLE device = nullptr;
    // The path pointer is both input and output: on success it is moved past the part that
    // matched. All 20 bytes of the vendor node match the handle's path, which leaves the end node.
    EXPECT_EQ(bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &remaining, &device), EFI_SUCCESS);
    EXPECT_EQ(device, h);
    EXPECT_EQ(remaining, &path.end);
    // The pointer has to be set back to the start, as the first lookup advanced it. The path would
    // match again, but no handle with that path offers the RNG protocol, so the lookup fails.
    remaining = &path.vendor.Header;
    EXPECT_EQ(bs->LocateDevicePath(&EFI_RNG_PROTOCOL_GUID, &remaining, &device), EFI_NOT_FOUND);
}

TEST_F(Firmware, VariablesWithAttributes)
{
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                    {1});
    UINT8 value = 0;
    UINT32 attributes = 0;
    UINTN size = 0;
    // The first call passes size 0 to learn the length, and the second reuses the size it wrote.
    // Naming the variable once by the stub's constant and once by a literal also checks that both
    // spell the same name.
    EXPECT_EQ(rt->GetVariable(secure_boot_variable_name, &EFI_GLOBAL_VARIABLE, &attributes, &size, &value),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, &value), EFI_SUCCESS);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    // The vendor GUID is part of a variable's identity, so the same name under another GUID is a
    // different variable, which does not exist.
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &MOK_VARIABLE_GUID, nullptr, &size, &value), EFI_NOT_FOUND);
    // Writing a variable with no attributes and no data deletes it, as UEFI defines.
    EXPECT_EQ(rt->SetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, 0, 0, nullptr), EFI_SUCCESS);
    EXPECT_FALSE(fw.has_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE));
}

// Time in the fake moves only when a service makes it move, so ten seconds of waiting cost
// nothing. The clock counts units of 100 ns: the timer is due at 10 * 10000000 = 100000000, and
// the key arrives at 30000000, three seconds in.
TEST_F(Firmware, TimerAndKeyOnTheVirtualClock)
{
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 10 * 10000000ull), EFI_SUCCESS);
    EFI_EVENT events[2] = {timer, fw.table()->ConIn->WaitForKey};
    // Starts outside the array, so an index that WaitForEvent did not write cannot pass for a
    // result.
    UINTN index = 9;

    fw.press_key(0, u'y', 30000000);
    // The wait takes the clock forward to the earliest event that can fire. The key at 30000000
    // comes before the timer at 100000000, so index 1 is returned and the clock stops there.
    EXPECT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(fw.now(), 30000000u);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(fw.table()->ConIn->ReadKeyStroke(fw.table()->ConIn, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');
    // The key was consumed by the first read. If it stayed queued, the next wait would return the
    // key's index again instead of running on to the timer.
    EXPECT_EQ(fw.table()->ConIn->ReadKeyStroke(fw.table()->ConIn, &key), EFI_NOT_READY);

    EXPECT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(fw.now(), 100000000u);
    // Nothing in this list can be signalled any more, so the wait would not end. The fake refuses
    // it and records it as misuse, which is the single error counted at the end of the test.
    EXPECT_EQ(bs->WaitForEvent(1, events, &index), EFI_UNSUPPORTED) << "a timer that fired no longer can";
    // Only the timer counts as open, since the test created it. The console's WaitForKey event
    // belongs to the firmware and is not for the stub to close.
    EXPECT_EQ(fw.open_events(), 1u);
    EXPECT_EQ(bs->CloseEvent(timer), EFI_SUCCESS);
    // Stall takes microseconds and the clock counts 100 ns units, so 5 becomes 50 and the clock
    // goes from 100000000 to 100000050.
    EXPECT_EQ(bs->Stall(5), EFI_SUCCESS);
    EXPECT_EQ(fw.now(), 100000050u);
    EXPECT_EQ(fw.errors().size(), 1u);
}

TEST_F(Firmware, ConsoleRecordsEachCall)
{
    // The texts sit in arrays because OutputString takes a pointer to non-const CHAR16, to which a
    // literal does not convert.
    CHAR16 a[] = u"one", b[] = u"two\r\n";
    fw.table()->ConOut->OutputString(fw.table()->ConOut, a);
    fw.table()->ConOut->OutputString(fw.table()->ConOut, b);
    // Each call is kept as a separate entry, so a test can tell one long string from two short
    // ones. console_text() joins the entries with nothing between them.
    ASSERT_EQ(fw.console_calls().size(), 2u);
    EXPECT_EQ(fw.console_calls()[1], u"two\r\n");
    EXPECT_EQ(fw.console_text(), "onetwo\r\n");
}

TEST_F(Firmware, TcgProtocolMembersInOrder)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    ASSERT_EQ(bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&tcg2)), EFI_SUCCESS);
    // Nonzero start values make a result that was not written stand out from one that was.
    EFI_PHYSICAL_ADDRESS location = 1, last = 1;
    BOOLEAN truncated = 1;
    // A log format for which the test has set no entry in tpm.logs is refused with
    // EFI_INVALID_PARAMETER.
    EXPECT_EQ(tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated),
              EFI_INVALID_PARAMETER);
    // The entry lists the status to return, then the location, the last entry and the truncated
    // flag, in the order of GetEventLog's outputs.
    tpm.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = {EFI_SUCCESS, 0x1000, 0x1040, 0};
    EXPECT_EQ(tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated),
              EFI_SUCCESS);
    EXPECT_EQ(location, 0x1000u);
    EXPECT_EQ(last, 0x1040u);
}

// ---- memory model ----------------------------------------------------------

TEST_F(Firmware, DefaultMapHandsOutItsOwnRam)
{
    UINTN size = 0, key = 0, desc = 0;
    UINT32 version = 0;
    // Even when refused for lack of room, the call fills in the needed size, the descriptor size
    // and the version. Eight descriptors of 48 bytes make 384.
    EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &desc, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 8 * edk2_descriptor);
    EXPECT_EQ(desc, edk2_descriptor);
    EXPECT_EQ(version, 1u);
    const auto initial = fw.memory_map();

    // Top down: the end of the 8 MiB of free RAM at 0x47500000.
    EFI_PHYSICAL_ADDRESS at = 0;
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 16, &at), EFI_SUCCESS);
    // The free range ends at 0x47500000 + 0x800000 = 0x47D00000. Sixteen pages are 0x10000 bytes,
    // and taking them from the top gives 0x47CF0000.
    EXPECT_EQ(at, 0x47CF0000u);
    // Writes all 64 KiB to show that the pages are backed by real memory over their full length.
    std::memset(bytes_at(at), 0x5A, 16 * 4096);

    std::vector<uint8_t> buffer(16 * edk2_descriptor);
    size = buffer.size();
    ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key, &desc,
                               &version),
              EFI_SUCCESS);
    // The allocation cuts one free descriptor in two, so the map grows from 8 entries to 9.
    ASSERT_EQ(size, 9 * edk2_descriptor);
    EXPECT_EQ(key, fw.map_key());
    // Steps by the descriptor size the firmware reported. Indexing a typed pointer would step by
    // 40 bytes and land inside the wrong descriptor from the second one on.
    auto d = [&](int i) { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data() + i * desc); };
    EXPECT_EQ(d(0)->Type, EfiMemoryMappedIO);
    EXPECT_EQ(d(0)->Attribute, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
    // What is left of the free range: 0x800 pages less the 16 taken are 0x7F0, and the allocation
    // follows directly behind them as the next descriptor.
    EXPECT_EQ(d(4)->Type, EfiConventionalMemory);
    EXPECT_EQ(d(4)->PhysicalStart, 0x47500000u);
    EXPECT_EQ(d(4)->NumberOfPages, 0x7F0u);
    EXPECT_EQ(d(5)->Type, EfiLoaderData);
    EXPECT_EQ(d(5)->PhysicalStart, 0x47CF0000u);
    EXPECT_EQ(d(5)->NumberOfPages, 16u);
    EXPECT_EQ(d(6)->Type, EfiRuntimeServicesData);
    EXPECT_EQ(d(6)->Attribute, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);

    // Freed pages join the free range they came from, so the map returns to exactly its first
    // form, with no extra descriptor left behind.
    EXPECT_EQ(bs->FreePages(at, 16), EFI_SUCCESS);
    EXPECT_TRUE(same_map(fw.memory_map(), initial));
}

// The kernel window's shape: 34 MiB taken, head and tail freed, the middle
// freed last.
TEST_F(Firmware, PartsOfOneAllocationAreFreedOneByOne)
{
    const auto initial = fw.memory_map();
    EFI_PHYSICAL_ADDRESS a = 0x40000000;
    // 0x2200 pages are split as 3 + 0x2000 + 509, where 509 is 0x1FD. The head ends at 0x40003000,
    // the middle at 0x42003000 and the tail at 0x42200000.
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 0x2200, &a), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePages(0x40000000, 3), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePages(0x42003000, 509), EFI_SUCCESS);

    const auto map = fw.memory_map();
    // One free descriptor has become three: free head, taken middle and free remainder. The tail
    // does not add a fourth, because it borders on free memory and is merged with it.
    ASSERT_EQ(map.size(), initial.size() + 2);
    EXPECT_EQ(map[1].Type, EfiConventionalMemory);
    EXPECT_EQ(map[1].PhysicalStart, 0x40000000u);
    EXPECT_EQ(map[1].NumberOfPages, 3u);
    EXPECT_EQ(map[2].Type, EfiLoaderData);
    EXPECT_EQ(map[2].PhysicalStart, 0x40003000u);
    EXPECT_EQ(map[2].NumberOfPages, 0x2000u);
    EXPECT_EQ(map[3].Type, EfiConventionalMemory);
    EXPECT_EQ(map[3].PhysicalStart, 0x42003000u);
    // The free range ran from 0x40000000 to 0x47000000. From 0x42003000 to that end there are
    // 0x4FFD pages, the 509 freed ones included.
    EXPECT_EQ(map[3].NumberOfPages, 0x4FFDu) << "the freed tail joins the free rest";
    // Freeing both ends shrinks the recorded allocation but does not split it, so there is still
    // one range to give back.
    ASSERT_EQ(fw.page_ranges().size(), 1u);
    EXPECT_EQ(fw.pages_in_use(), 0x2000u);

    EXPECT_EQ(bs->FreePages(0x40003000, 0x2000), EFI_SUCCESS);
    EXPECT_TRUE(same_map(fw.memory_map(), initial));
    EXPECT_EQ(fw.leaks(), "");
}

// One AllocatePages request and its outcome. expected is compared on success only; the rows that
// fail leave it at 0.
struct AllocationRow {
    const char *name;
    EFI_ALLOCATE_TYPE type;
    uint64_t address; // the limit or the address asked for
    UINTN pages;
    EFI_STATUS status;
    uint64_t expected;
};

class Allocation : public Firmware, public ::testing::WithParamInterface<AllocationRow> {};

// RAM from 0x80000000 to 0xA0100000, across the limit 0x9FFFFFFF, and RAM
// above 4 GiB that must never be handed out.
TEST_P(Allocation, ComesFromTheMapWithinItsLimit)
{
    const AllocationRow &c = GetParam();
    // Replaces the default map, so that the addresses in the rows depend on nothing but the two
    // ranges added here. 0x80000000 plus 0x20100 pages ends at 0xA0100000.
    fw.clear_memory_map();
    fw.add_memory(EfiConventionalMemory, 0x80000000, 0x20100);
    fw.add_memory(EfiConventionalMemory, 0x100000000, 0x1000);
    const auto initial = fw.memory_map();
    const UINTN key = fw.map_key();

    EFI_PHYSICAL_ADDRESS at = c.address;
    ASSERT_EQ(bs->AllocatePages(c.type, EfiLoaderData, c.pages, &at), c.status);
    // The fake records requests for a fixed address at or above 4 GiB. A maximum above 4 GiB is
    // not recorded, because it can be met from lower memory.
    EXPECT_EQ(fw.high_address_requests().size(), c.address >= 0x100000000 && c.type == AllocateAddress ? 1u : 0u);
    if (c.status != EFI_SUCCESS) {
        // A refused request must leave no trace: a key read before it stays valid and the map is
        // byte for byte the same.
        EXPECT_EQ(fw.map_key(), key);
        EXPECT_TRUE(same_map(fw.memory_map(), initial));
        return;
    }
    EXPECT_EQ(at, c.expected);
    // Touches the first and the last byte of the allocation, so a range that is backed only in
    // part fails here.
    bytes_at(at)[0] = 1;
    bytes_at(at)[c.pages * 4096 - 1] = 1;
    EXPECT_NE(fw.map_key(), key);
    // Looks for a descriptor with exactly this type, start and length. Finding the address inside
    // some larger range would not be enough.
    bool listed = false;
    for (const EFI_MEMORY_DESCRIPTOR &d : fw.memory_map())
        listed |= d.Type == EfiLoaderData && d.PhysicalStart == at && d.NumberOfPages == c.pages;
    EXPECT_TRUE(listed);
    EXPECT_EQ(bs->FreePages(at, c.pages), EFI_SUCCESS);
    EXPECT_TRUE(same_map(fw.memory_map(), initial));
}

// A maximum names the last byte that may be used. With 0x9FFFFFFF the page at 0x9FFFF000 just
// fits; with 0x9FFFF000 that page would reach past the limit, so the one below is given. Two pages
// under 0xFFFFFFFF start at 0xA0100000 - 0x2000 = 0xA00FE000. any_too_large asks for one page more
// than the low range has and is not served from the range above 4 GiB. Fixed addresses must be
// page aligned and lie wholly in free memory below 4 GiB.
INSTANTIATE_TEST_SUITE_P(
    Rows, Allocation,
    ::testing::Values(AllocationRow{"max_at_limit", AllocateMaxAddress, 0x9FFFFFFF, 1, EFI_SUCCESS, 0x9FFFF000},
                      AllocationRow{"max_limit_on_page_start", AllocateMaxAddress, 0x9FFFF000, 1, EFI_SUCCESS,
                                    0x9FFFE000},
                      AllocationRow{"max_below_ram", AllocateMaxAddress, 0x7FFFFFFF, 1, EFI_OUT_OF_RESOURCES, 0},
                      AllocationRow{"max_all_32_bits", AllocateMaxAddress, 0xFFFFFFFF, 2, EFI_SUCCESS, 0xA00FE000},
                      AllocationRow{"max_above_4g", AllocateMaxAddress, 0x1FFFFFFFF, 1, EFI_SUCCESS, 0xA00FF000},
                      AllocationRow{"any", AllocateAnyPages, 0, 1, EFI_SUCCESS, 0xA00FF000},
                      AllocationRow{"any_too_large", AllocateAnyPages, 0, 0x20101, EFI_OUT_OF_RESOURCES, 0},
                      AllocationRow{"address_inside", AllocateAddress, 0x90000000, 16, EFI_SUCCESS, 0x90000000},
                      AllocationRow{"address_last_page", AllocateAddress, 0xA00FF000, 1, EFI_SUCCESS, 0xA00FF000},
                      AllocationRow{"address_past_end", AllocateAddress, 0xA0100000, 1, EFI_NOT_FOUND, 0},
                      AllocationRow{"address_across_end", AllocateAddress, 0xA00FF000, 2, EFI_NOT_FOUND, 0},
                      AllocationRow{"address_across_start", AllocateAddress, 0x7FFFF000, 2, EFI_NOT_FOUND, 0},
                      AllocationRow{"address_unaligned", AllocateAddress, 0x90000800, 1, EFI_NOT_FOUND, 0},
                      AllocationRow{"address_above_4g", AllocateAddress, 0x100000000, 1, EFI_NOT_FOUND, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Firmware, TakenPagesAreNotFreeAnyMore)
{
    EFI_PHYSICAL_ADDRESS a = 0x40100000;
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 4, &a), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS overlap = 0x40103000;
    // The first allocation covers 0x40100000 to 0x40103FFF. The request starts on its last page,
    // and one taken page is enough to refuse the whole of it.
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 2, &overlap), EFI_NOT_FOUND);
    EFI_PHYSICAL_ADDRESS reserved = 0x47000000; // the firmware's own boot-services data
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &reserved), EFI_NOT_FOUND);
    // Asking for pages that are taken is a normal question for a loader to ask, so these refusals
    // are not recorded as errors.
    EXPECT_EQ(fw.errors().size(), 0u);

    // Freeing past the allocation's end, or pages the firmware owns, is misuse.
    EXPECT_EQ(bs->FreePages(0x40102000, 3), EFI_NOT_FOUND);
    EXPECT_EQ(bs->FreePages(0x47000000, 1), EFI_NOT_FOUND);
    EXPECT_EQ(fw.errors().size(), 2u);
    EXPECT_EQ(fw.pages_in_use(), 4u);
    EXPECT_EQ(bs->FreePages(0x40100000, 4), EFI_SUCCESS);
}

// A block ends right after the last byte asked for, with no rounding up, so that an overrun by a
// single byte is caught.
TEST_F(Firmware, PoolBlocksHaveExactlyTheSizeAsked)
{
    void *p = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiACPIReclaimMemory, 13, &p), EFI_SUCCESS);
    ASSERT_TRUE(fw.pool_block(p).has_value());
    EXPECT_EQ(fw.pool_block(p)->size, 13u);
    EXPECT_EQ(fw.pool_block(p)->type, EfiACPIReclaimMemory);
    // Free memory is not a type a block can have. The refused call must leave p alone, because the
    // following lines still use the first block through it.
    EXPECT_EQ(bs->AllocatePool(EfiConventionalMemory, 8, &p), EFI_INVALID_PARAMETER);
    // Index 13 is the first byte past the block, and AddressSanitizer stops the program on the
    // write. volatile keeps the compiler from dropping a store whose result is not used. The write
    // happens in the death test's child process, so the block can still be freed below.
    EXPECT_DEATH(static_cast<volatile uint8_t *>(p)[13] = 0, "heap-buffer-overflow");
    bs->FreePool(p);
    EXPECT_FALSE(fw.pool_block(p).has_value());
}

// What a row's action may work on. The actions are plain function pointers, so their lambdas
// cannot capture anything and get the fixture's state through this struct.
struct KeyContext {
    EFI_BOOT_SERVICES *bs;
    EFI_RUNTIME_SERVICES *rt;
    void *block;
    EFI_PHYSICAL_ADDRESS pages;
};

// changes says whether the action must give the map a new key, which makes a key read earlier
// useless for ExitBootServices.
struct KeyRow {
    const char *name;
    void (*act)(KeyContext &);
    bool changes;
};

class MapKey : public Firmware, public ::testing::WithParamInterface<KeyRow> {};

// Set up with a pool block, two pages and an installed table, then one call.
TEST_P(MapKey, ChangesWithTheMap)
{
    KeyContext c{bs, rt, nullptr, 0};
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 16, &c.block), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &c.pages), EFI_SUCCESS);
    ASSERT_EQ(bs->InstallConfigurationTable(&TPM_LOG_TABLE_GUID, c.block), EFI_SUCCESS);
    // Read after the setup, because each of the three calls above changes the key itself.
    const UINTN key = fw.map_key();
    GetParam().act(c);
    EXPECT_EQ(fw.map_key() != key, GetParam().changes);
}

// Pool and table calls count as changes just like page calls, even where a table entry is merely
// replaced. Queries leave the key alone, whether they succeed or fail: get_memory_map is refused
// for its size of 0, and get_variable asks for a variable that is not set.
INSTANTIATE_TEST_SUITE_P(
    Rows, MapKey,
    ::testing::Values(
        KeyRow{"allocate_pool", [](KeyContext &c) { void *p; c.bs->AllocatePool(EfiLoaderData, 1, &p); }, true},
        KeyRow{"free_pool", [](KeyContext &c) { c.bs->FreePool(c.block); }, true},
        KeyRow{"allocate_pages",
               [](KeyContext &c) {
                   EFI_PHYSICAL_ADDRESS a;
                   c.bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &a);
               },
               true},
        KeyRow{"free_one_of_two_pages", [](KeyContext &c) { c.bs->FreePages(c.pages, 1); }, true},
        KeyRow{"install_table", [](KeyContext &c) { c.bs->InstallConfigurationTable(&CPU_STATE_TABLE_GUID, &c); },
               true},
        KeyRow{"replace_table", [](KeyContext &c) { c.bs->InstallConfigurationTable(&TPM_LOG_TABLE_GUID, &c); },
               true},
        KeyRow{"remove_table", [](KeyContext &c) { c.bs->InstallConfigurationTable(&TPM_LOG_TABLE_GUID, nullptr); },
               true},
        KeyRow{"get_memory_map",
               [](KeyContext &c) {
                   UINTN size = 0, key, desc;
                   UINT32 version;
                   c.bs->GetMemoryMap(&size, nullptr, &key, &desc, &version);
               },
               false},
        KeyRow{"handle_protocol",
               [](KeyContext &c) {
                   void *p;
                   c.bs->HandleProtocol(system_table->ConsoleOutHandle, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &p);
               },
               false},
        KeyRow{"get_variable",
               [](KeyContext &c) {
                   UINTN size = 1;
                   UINT8 b;
                   c.rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size, &b);
               },
               false}),
    [](const auto &info) { return std::string(info.param.name); });

// The map outgrows a record's 32 spare descriptors between two reads.
TEST_F(Firmware, MapGrowsOnTheSecondRead)
{
    const size_t n = fw.memory_map().size();
    // The hook runs inside the second GetMemoryMap before the map is handed out, so the size
    // learned by the first call is already out of date when the second is served.
    fw.on_call(Service::GetMemoryMap, 2, [&] { fw.grow_memory_map(40); });
    UINTN size = 0, key = 0, desc = 0;
    UINT32 version = 0;
    EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &desc, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, n * desc);
    // Leaves room for 32 more descriptors than the first read reported. The map grows by 40, so
    // the buffer is 8 descriptors short.
    std::vector<uint8_t> record(size + 32 * desc);
    size = record.size();
    EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(record.data()), &key, &desc, &version),
              EFI_BUFFER_TOO_SMALL);
    // The size reported is that of the grown map, so a caller that allocates again from this value
    // has enough room for the map as it is now.
    EXPECT_EQ(size, (n + 40) * desc);
    EXPECT_EQ(fw.memory_map().size(), n + 40);
    fw.grow_memory_map(1);
    EXPECT_EQ(fw.memory_map().size(), n + 41);
    EXPECT_EQ(fw.leaks(), "") << "the firmware's own pages are not the stub's";
}

// ---- exit from boot services -------------------------------------------------

UINTN read_map_key(EFI_BOOT_SERVICES *bs)
{
    std::vector<uint8_t> buffer(64 * edk2_descriptor);
    UINTN size = buffer.size(), key = 0, desc = 0;
    UINT32 version = 0;
    EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key, &desc,
                               &version),
              EFI_SUCCESS);
    return key;
}

// between runs after the map was read and before the exit. exit_status and error are separate
// because a call can break the rule and still leave the key valid.
struct WindowRow {
    const char *name;
    void (*between)(EFI_BOOT_SERVICES *, EFI_RUNTIME_SERVICES *);
    EFI_STATUS exit_status;
    const char *error; // "" for none
};

class ExitWindow : public Firmware, public ::testing::WithParamInterface<WindowRow> {};

TEST_P(ExitWindow, AllowsOnlyMapReadsAndRuntimeServices)
{
    const WindowRow &c = GetParam();
    const UINTN key = read_map_key(bs);
    c.between(bs, rt);
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), c.exit_status);
    EXPECT_EQ(fw.boot_services_exited(), c.exit_status == EFI_SUCCESS);
    // A row without an error expects the list to be empty, not just free of one text. leaks() is
    // printed on failure because it also lists the recorded errors.
    if (*c.error == '\0')
        EXPECT_TRUE(fw.errors().empty()) << fw.leaks();
    else
        EXPECT_TRUE(has_error(fw, c.error)) << fw.leaks();
}

// All rows but the first three and none of the reads are reported, yet just allocate_pool makes
// the exit fail: it changes the map, so the key is stale. HandleProtocol and console output leave
// the map as it was and the exit is granted. In map_again the key of the first read is used, which
// a second read does not invalidate.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExitWindow,
    ::testing::Values(
        WindowRow{"nothing", [](EFI_BOOT_SERVICES *, EFI_RUNTIME_SERVICES *) {}, EFI_SUCCESS, ""},
        WindowRow{"map_again", [](EFI_BOOT_SERVICES *bs, EFI_RUNTIME_SERVICES *) { read_map_key(bs); },
                  EFI_SUCCESS, ""},
        WindowRow{"get_variable",
                  [](EFI_BOOT_SERVICES *, EFI_RUNTIME_SERVICES *rt) {
                      UINTN size = 0;
                      rt->GetVariable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr);
                  },
                  EFI_SUCCESS, ""},
        WindowRow{"handle_protocol",
                  [](EFI_BOOT_SERVICES *bs, EFI_RUNTIME_SERVICES *) {
                      void *p;
                      bs->HandleProtocol(system_table->ConsoleOutHandle, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &p);
                  },
                  EFI_SUCCESS, "HandleProtocol called between GetMemoryMap and ExitBootServices"},
        WindowRow{"console",
                  [](EFI_BOOT_SERVICES *, EFI_RUNTIME_SERVICES *) {
                      CHAR16 text[] = u"x";
                      system_table->ConOut->OutputString(system_table->ConOut, text);
                  },
                  EFI_SUCCESS, "OutputString called between GetMemoryMap and ExitBootServices"},
        WindowRow{"allocate_pool",
                  [](EFI_BOOT_SERVICES *bs, EFI_RUNTIME_SERVICES *) {
                      void *p;
                      bs->AllocatePool(EfiLoaderData, 8, &p);
                  },
                  EFI_INVALID_PARAMETER, "AllocatePool called between GetMemoryMap and ExitBootServices"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Firmware, ExitRefusedOnDemandThenGranted)
{
    // Both refusals are set before any exit is tried and are numbered from here, so the first and
    // the second attempt fail although their keys are valid.
    fw.fail_nth(Service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    fw.fail_nth(Service::ExitBootServices, 2, EFI_INVALID_PARAMETER);
    UINTN key = read_map_key(bs);
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), read_map_key(bs)), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(fw.boot_services_exited());

    // A map that changes inside the firmware makes the key stale by itself.
    key = read_map_key(bs);
    // The number counts from the moment the hook is set: two exits were already tried, and 1 means
    // the next one. The map grows after the key was read and before the key is checked, so the
    // refusal comes from the key comparison itself.
    fw.on_call(Service::ExitBootServices, 1, [&] { fw.grow_memory_map(1); });
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
    // A fresh map read supplies a current key, which is how a loader recovers from a stale one.
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), read_map_key(bs)), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited());
    EXPECT_EQ(fw.leaks(), "");
}

TEST_F(Firmware, AfterTheExitOnlyRuntimeServicesServe)
{
    ASSERT_EQ(bs->ExitBootServices(fw.image_handle(), read_map_key(bs)), EFI_SUCCESS);
    UINTN size = 0;
    // EFI_NOT_FOUND shows that the service still works and looked for the variable. A boot service
    // answers EFI_UNSUPPORTED at this point, as the calls below do.
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr), EFI_NOT_FOUND);
    EXPECT_TRUE(fw.errors().empty());
    void *p = nullptr;
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p), EFI_UNSUPPORTED);
    CHAR16 text[] = u"late";
    EXPECT_EQ(fw.table()->ConOut->OutputString(fw.table()->ConOut, text), EFI_UNSUPPORTED);
    // Even the current key does not help, since there are no boot services left to exit. Together
    // with the pool call and the console call this makes three errors.
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.errors().size(), 3u);
    EXPECT_TRUE(has_error(fw, "AllocatePool called after ExitBootServices"));
    EXPECT_TRUE(has_error(fw, "OutputString called after ExitBootServices"));
    EXPECT_EQ(fw.pool_blocks(), 0u);
}

TEST_F(Firmware, VirtualMapIsRecordedOnceAfterTheExit)
{
    // Two entries that differ in their virtual address alone. That lets the copy be checked for
    // the second entry, beyond the first stride.
    EFI_MEMORY_DESCRIPTOR map[2] = {};
    map[0].Type = EfiRuntimeServicesCode;
    map[0].PhysicalStart = 0x47E00000;
    map[0].VirtualStart = 0x20000000;
    map[0].NumberOfPages = 0x100;
    map[1] = map[0];
    map[1].VirtualStart = 0x20200000;
    // Before the exit the call is refused and reported, and it leaves no record, so it does not
    // use up the one call that is allowed.
    EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(map), sizeof(map[0]), 1, map), EFI_UNSUPPORTED);
    EXPECT_TRUE(has_error(fw, "SetVirtualAddressMap called before ExitBootServices"));
    EXPECT_FALSE(fw.virtual_map_call().has_value());

    ASSERT_EQ(bs->ExitBootServices(fw.image_handle(), read_map_key(bs)), EFI_SUCCESS);
    EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(map), sizeof(map[0]), 1, map), EFI_SUCCESS);
    map[1].VirtualStart = 0; // the record is a copy
    ASSERT_TRUE(fw.virtual_map_call().has_value());
    const fake::VirtualMapCall &v = *fw.virtual_map_call();
    EXPECT_EQ(v.map_size, 80u);
    EXPECT_EQ(v.descriptor_size, 40u);
    EXPECT_EQ(v.version, 1u);
    // The caller's stride is kept as given: two entries of 40 bytes each, not the 48 that
    // GetMemoryMap uses.
    ASSERT_EQ(v.descriptors.size(), 80u);
    uint64_t second_virtual;
    // Skips the first entry of 40 bytes, then 16 bytes into the second, where VirtualStart follows
    // the type with its padding and the physical address. memcpy is used because the record is a
    // plain byte vector.
    std::memcpy(&second_virtual, v.descriptors.data() + 40 + 16, 8);
    EXPECT_EQ(second_virtual, 0x20200000u);
    EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(map), sizeof(map[0]), 1, map), EFI_UNSUPPORTED);
    EXPECT_TRUE(has_error(fw, "SetVirtualAddressMap called a second time"));
}

// ---- call log, sweep, hooks, unimplemented members ----------------------------

TEST_F(Firmware, CallLogKeepsOrderAndStatus)
{
    // The log covers calls from the fixture's start, so the test notes the current end and looks
    // at what comes after it.
    const size_t mark = fw.log_mark();
    fw.fail_nth(Service::HandleProtocol, 1, EFI_NOT_FOUND);
    void *p = nullptr, *iface = nullptr;
    bs->AllocatePool(EfiLoaderData, 4, &p);
    bs->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &iface);
    bs->FreePool(p);
    EXPECT_EQ(fw.services_since(mark),
              (std::vector<Service>{Service::AllocatePool, Service::HandleProtocol, Service::FreePool}));
    EXPECT_EQ(fw.log_text(mark), "AllocatePool HandleProtocol FreePool");
    const size_t at = fw.find_call(Service::HandleProtocol);
    // find_call gives an index into the whole log, not one relative to the mark. The call is the
    // second after the mark, hence mark + 1. It is logged although it was made to fail, with the
    // status the caller saw.
    ASSERT_EQ(at, mark + 1);
    EXPECT_EQ(fw.call_log()[at].status, EFI_NOT_FOUND);
    EXPECT_EQ(fw.call_log()[at + 1].status, EFI_SUCCESS);
    // There was just one such call, and asking for a second gives npos.
    EXPECT_EQ(fw.find_call(Service::HandleProtocol, 2), std::string::npos);
}

TEST_F(Firmware, CallNumberCountsEveryServiceButConsoleOutput)
{
    // The count runs across services: AllocatePool is 1, GetVariable 2, HandleProtocol 3 and
    // fails, FreePool 4. OutputString between them is skipped, so adding a message does not shift
    // which call a sweep hits. Its own counter still goes up.
    fw.fail_call_number(3, EFI_OUT_OF_RESOURCES);
    void *p = nullptr, *iface = nullptr;
    CHAR16 text[] = u"x";
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 4, &p), EFI_SUCCESS);
    EXPECT_EQ(fw.table()->ConOut->OutputString(fw.table()->ConOut, text), EFI_SUCCESS);
    UINTN size = 0;
    EXPECT_EQ(rt->GetVariable(u"X", &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(bs->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &iface), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(bs->FreePool(p), EFI_SUCCESS);
    EXPECT_EQ(fw.total_calls(), 4u);
    EXPECT_EQ(fw.failed_call(), Service::HandleProtocol);
    EXPECT_EQ(fw.calls(Service::OutputString), 1u);
}

// The order inside a call is: count, run the hook, serve. The hook sees the count at 2 already,
// and the variable it sets is found by the very call that triggered it.
TEST_F(Firmware, HookRunsAfterCountingBeforeServing)
{
    unsigned seen = 0;
    fw.on_call(Service::GetVariable, 2, [&] {
        seen = fw.calls(Service::GetVariable);
        fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    });
    UINT8 b = 0;
    UINTN size = 1;
    EXPECT_EQ(rt->GetVariable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &size, &b), EFI_NOT_FOUND);
    EXPECT_EQ(rt->GetVariable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &size, &b), EFI_SUCCESS);
    EXPECT_EQ(seen, 2u);
    EXPECT_EQ(b, 1);
}

// Offsets of null words among the function slots [from, to) of a table.
std::vector<size_t> null_slots(const void *table, size_t from, size_t to, std::vector<size_t> skip = {})
{
    std::vector<size_t> out;
    for (size_t at = from; at < to; at += sizeof(void *)) {
        void *slot;
        std::memcpy(&slot, static_cast<const uint8_t *>(table) + at, sizeof(slot));
        if (slot == nullptr && std::find(skip.begin(), skip.end(), at) == skip.end())
            out.push_back(at);
    }
    return out;
}

// A call through a null member would crash without telling which service was wanted, so each slot
// must hold some function. The Reserved word of the boot services is null by definition. The PCI
// check ends before RomSize because data follows there, and the volume and file checks start at 8
// to pass over the 64-bit Revision.
TEST_F(Firmware, EveryMemberIsFilled)
{
    EXPECT_EQ(null_slots(bs, sizeof(EFI_TABLE_HEADER), sizeof(*bs), {offsetof(EFI_BOOT_SERVICES, Reserved)}),
              std::vector<size_t>{});
    EXPECT_EQ(null_slots(rt, sizeof(EFI_TABLE_HEADER), sizeof(*rt)), std::vector<size_t>{});
    EXPECT_EQ(null_slots(fw.table()->ConOut, 0, sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL)), std::vector<size_t>{});
    EXPECT_EQ(null_slots(fw.table()->ConIn, 0, sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL)), std::vector<size_t>{});
    EXPECT_EQ(null_slots(&fw.add_tcg2().protocol, 0, sizeof(EFI_TCG2_PROTOCOL)), std::vector<size_t>{});
    EXPECT_EQ(null_slots(&fw.add_device_path_from_text().protocol, 0, sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL)),
              std::vector<size_t>{});
    EXPECT_EQ(null_slots(&fw.add_pci_device(1, 0, 0, 0x0200, 0).protocol, 0, offsetof(EFI_PCI_IO_PROTOCOL, RomSize)),
              std::vector<size_t>{});
    fake::FakeVolume &vol = fw.add_volume();
    EXPECT_EQ(null_slots(&vol.protocol, 8, offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) + 4), std::vector<size_t>{});
    EFI_FILE_PROTOCOL *root = nullptr;
    ASSERT_EQ(vol.protocol.OpenVolume(&vol.protocol, &root), EFI_SUCCESS);
    EXPECT_EQ(null_slots(root, 8, sizeof(*root)), std::vector<size_t>{});
    root->Close(root);
}

// A member without an implementation names itself in errors() and refuses. ConvertTextToDeviceNode
// returns a pointer, so its refusal is a null; RestoreTPL returns nothing, so the report is its
// sole sign. The list is compared as a whole and therefore in call order.
TEST_F(Firmware, UnimplementedMembersReportAndRefuse)
{
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(bs->LoadImage(0, fw.image_handle(), nullptr, nullptr, 0, &image), EFI_UNSUPPORTED);
    EXPECT_EQ(rt->GetTime(nullptr, nullptr), EFI_UNSUPPORTED);
    fake::FakePciDevice &pci = fw.add_pci_device(1, 0, 0, 0x0200, 0);
    EXPECT_EQ(pci.protocol.Io.Read(&pci.protocol, EfiPciIoWidthUint8, 0, 0, 1, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ(pci.protocol.Mem.Read(&pci.protocol, EfiPciIoWidthUint8, 0, 0, 1, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.add_device_path_from_text().protocol.ConvertTextToDeviceNode(u"x"), nullptr);
    bs->RestoreTPL(TPL_APPLICATION);
    EXPECT_EQ(fw.errors(), (std::vector<std::string>{
                               "BootServices->LoadImage called but not implemented",
                               "RuntimeServices->GetTime called but not implemented",
                               "PciIo->Io.Read called but not implemented",
                               "PciIo->Mem.Read called but not implemented",
                               "DevicePathFromText->ConvertTextToDeviceNode called but not implemented",
                               "BootServices->RestoreTPL called but not implemented",
                           }));
}

TEST_F(Firmware, MarkerProtocolsHaveNoInterface)
{
    int gop = 0;
    EFI_HANDLE h = fw.add_handle_with(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
    fw.add_protocol(h, CONSOLE_OUTPUT_DEVICE_GUID, nullptr);
    // Starts as a real pointer, so the null checked below must have been written by the call.
    // Success with a null interface means the handle carries the protocol just as a mark.
    void *iface = &gop;
    EXPECT_EQ(bs->HandleProtocol(h, &CONSOLE_OUTPUT_DEVICE_GUID, &iface), EFI_SUCCESS);
    EXPECT_EQ(iface, nullptr);
    EFI_HANDLE found[4] = {};
    UINTN size = sizeof(found);
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &CONSOLE_OUTPUT_DEVICE_GUID, nullptr, &size, found), EFI_SUCCESS);
    // The size shrinks from the room for four handles to the one handle found.
    EXPECT_EQ(size, sizeof(EFI_HANDLE));
    EXPECT_EQ(found[0], h);
}

TEST_F(Firmware, TestNamesTheTablesThatMayStay)
{
    void *kept = nullptr, *other = nullptr;
    bs->AllocatePool(EfiLoaderData, 16, &kept);
    bs->AllocatePool(EfiLoaderData, 16, &other);
    bs->InstallConfigurationTable(&CPU_STATE_TABLE_GUID, kept);
    bs->InstallConfigurationTable(&SCREEN_INFO_TABLE_GUID, other);
    EXPECT_EQ(fw.leaks(), "");
    // Without such a list a record in any table is excused. Once the test names tables, only
    // theirs are, and the block behind the other table is reported although its entry is still
    // installed.
    fw.tables_may_stay({CPU_STATE_TABLE_GUID});
    EXPECT_EQ(fw.leaks(), "pool block of 16 bytes (type 2) not freed\n");
    // A pointer into the middle of a block, here 4 bytes in, is enough to excuse the whole block.
    fw.may_stay(static_cast<uint8_t *>(other) + 4);
    EXPECT_EQ(fw.leaks(), "");
    bs->InstallConfigurationTable(&SCREEN_INFO_TABLE_GUID, nullptr);
    bs->FreePool(other);
    EXPECT_EQ(fw.leaks(), "");
}

TEST_F(Firmware, AfterTheExitMemoryBelongsToTheKernel)
{
    void *p = nullptr;
    EFI_PHYSICAL_ADDRESS pages = 0;
    bs->AllocatePool(EfiLoaderData, 8, &p);
    bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &pages);
    EXPECT_NE(fw.leaks(), "");
    ASSERT_EQ(bs->ExitBootServices(fw.image_handle(), read_map_key(bs)), EFI_SUCCESS);
    // Nothing was freed, and the counts below still show the block and the two pages. The exit
    // just ends the duty to give them back.
    EXPECT_EQ(fw.leaks(), "");
    EXPECT_EQ(fw.pool_list().size(), 1u);
    EXPECT_EQ(fw.pages_in_use(), 2u);
    bs->FreePool(p);
    // leaks() lists recorded errors as well, so a test that ends with a check for an empty string
    // also catches misuse.
    EXPECT_EQ(fw.leaks(), "FreePool called after ExitBootServices\n");
}

// ---- files and device paths ---------------------------------------------------

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

// The base class is built first, so fw exists when vol is taken from it. The root is opened in
// SetUp because ASSERT needs a void function to return from. Open files count as leaks, so a test
// that checks leaks() has to close root first.
class Volume : public Firmware {
protected:
    fake::FakeVolume &vol = fw.add_volume();
    EFI_FILE_PROTOCOL *root = nullptr;

    void SetUp() override { ASSERT_EQ(vol.protocol.OpenVolume(&vol.protocol, &root), EFI_SUCCESS); }
    // Returns null if the open fails, since file keeps its start value, and callers that expect a
    // file check for that before using it.
    EFI_FILE_PROTOCOL *open(const char16_t *name, EFI_STATUS expected = EFI_SUCCESS)
    {
        EFI_FILE_PROTOCOL *file = nullptr;
        EXPECT_EQ(root->Open(root, &file, name, EFI_FILE_MODE_READ, 0), expected);
        return file;
    }
    // The buffer holds the 80 fixed bytes and 512 for the name, and is cut down to what GetInfo
    // reports as used.
    std::vector<uint8_t> info(EFI_FILE_PROTOCOL *file)
    {
        std::vector<uint8_t> buffer(592);
        UINTN size = buffer.size();
        EXPECT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, buffer.data()), EFI_SUCCESS);
        buffer.resize(size);
        return buffer;
    }
};

// FileSize follows the 8-byte Size field at the start of the record. The copy avoids reading a
// 64-bit value through a byte pointer.
uint64_t file_size_of(const std::vector<uint8_t> &info)
{
    uint64_t size;
    std::memcpy(&size, info.data() + 8, 8);
    return size;
}

TEST_F(Volume, OpensReadsAndDescribesFilesByPath)
{
    vol.add_file(u"EFI\\dtb\\board.dtb", pattern(5000));
    EFI_FILE_PROTOCOL *file = open(u"EFI\\dtb\\board.dtb");
    ASSERT_NE(file, nullptr);

    UINTN size = 80;
    std::vector<uint8_t> small(80);
    // 80 bytes hold the fixed part but no name. The size asked for instead is 80 + 20 = 100: nine
    // characters and the NUL at two bytes each. The name is the last part of the path, not the
    // path itself.
    EXPECT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, small.data()), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 80u + sizeof(u"board.dtb"));
    const std::vector<uint8_t> i = info(file);
    EXPECT_EQ(file_size_of(i), 5000u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(i.data() + 80)), u"board.dtb");

    std::vector<uint8_t> data(6000);
    size = data.size();
    EXPECT_EQ(file->Read(file, &size, data.data()), EFI_SUCCESS);
    ASSERT_EQ(size, 5000u);
    data.resize(size);
    EXPECT_EQ(data, pattern(5000));
    size = 10;
    // Reading at the end of the file is a success with size 0, so a loop that looks at the status
    // alone would not stop.
    EXPECT_EQ(file->Read(file, &size, data.data()), EFI_SUCCESS);
    EXPECT_EQ(size, 0u) << "at the end";

    // The root counts as an open file too, which makes two.
    EXPECT_EQ(fw.open_files(), 2u);
    EXPECT_NE(fw.leaks(), "");
    EXPECT_EQ(file->Close(file), EFI_SUCCESS);
    EXPECT_EQ(root->Close(root), EFI_SUCCESS);
    EXPECT_EQ(fw.leaks(), "");
}

TEST_F(Volume, NamesKeepTheirCaseAndResolveLikePaths)
{
    vol.add_file(u"EFI\\a.img", {1, 2, 3});
    // Names are matched with their case, and a forward slash is an ordinary character and not a
    // separator.
    open(u"efi\\a.img", EFI_NOT_FOUND);
    open(u"EFI/a.img", EFI_NOT_FOUND);
    // A leading backslash starts at the root, "." is dropped and ".." takes away the part before
    // it. That happens on the names alone: the volume has no x, yet the last path resolves.
    for (const char16_t *name : {u"\\EFI\\a.img", u"EFI\\.\\a.img", u"x\\..\\EFI\\a.img"}) {
        EFI_FILE_PROTOCOL *f = open(name);
        ASSERT_NE(f, nullptr) << fake::utf8(name);
        EXPECT_EQ(file_size_of(info(f)), 3u);
        f->Close(f);
    }
    // The root itself and a directory open as directories, with a size as
    // FAT gives them (edk2's does).
    for (const char16_t *name : {u"", u"EFI"}) {
        EFI_FILE_PROTOCOL *dir = open(name);
        ASSERT_NE(dir, nullptr);
        const std::vector<uint8_t> i = info(dir);
        EXPECT_EQ(file_size_of(i), 4096u);
        uint64_t attribute;
        std::memcpy(&attribute, i.data() + 72, 8);
        EXPECT_EQ(attribute, 0x10u) << "EFI_FILE_DIRECTORY";
        dir->Close(dir);
    }
    EFI_FILE_PROTOCOL *f = nullptr;
    // The volume can be read but not written, so asking for write access fails even for a file
    // that exists.
    EXPECT_NE(root->Open(root, &f, u"EFI\\a.img", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0), EFI_SUCCESS);
    root->Close(root);
}

// Read on a directory gives one EFI_FILE_INFO record per call: the fixed
// 80 bytes and the name with its NUL, "." and ".." first below the root,
// and a size of 0 after the last. A buffer too small for the next record
// gets its size, and the same record comes next.
TEST_F(Volume, DirectoryReadsGiveOneRecordPerCall)
{
    vol.add_file(u"sub\\one", pattern(10));
    vol.add_file(u"sub\\deeper\\two", pattern(20));
    vol.add_file(u"top", pattern(30));
    struct Record {
        std::u16string name;
        UINTN size;
        uint64_t file_size, attribute;
    };
    const auto records_of = [&](const char16_t *path) {
        EFI_FILE_PROTOCOL *dir = open(path);
        std::vector<Record> got;
        // Limits the loop, so a directory whose records never end makes the comparison fail and
        // does not hang the test.
        for (int i = 0; i < 8; i++) {
            // The filler is not zero, so the name ends correctly only if the record brings its own
            // NUL.
            std::vector<uint8_t> buffer(200, 0xAB);
            UINTN size = 80;
            if (i == 0) {
                EXPECT_EQ(dir->Read(dir, &size, buffer.data()), EFI_BUFFER_TOO_SMALL);
                EXPECT_GT(size, 80u);
            }
            size = buffer.size();
            EXPECT_EQ(dir->Read(dir, &size, buffer.data()), EFI_SUCCESS);
            if (size == 0)
                break;
            uint64_t record_size, file_size, attribute;
            std::memcpy(&record_size, buffer.data(), 8);
            std::memcpy(&file_size, buffer.data() + 8, 8);
            std::memcpy(&attribute, buffer.data() + 72, 8);
            EXPECT_EQ(record_size, size);
            got.push_back({std::u16string(reinterpret_cast<const char16_t *>(buffer.data() + 80)), size, file_size,
                           attribute});
        }
        dir->Close(dir);
        return got;
    };
    const std::vector<Record> sub = records_of(u"sub");
    // The record sizes are 80 plus two bytes per character, NUL included: "." gives 84 (0x54),
    // ".." gives 86 (0x56), "deeper" 94 and "one" 88. 0x10 marks a directory, 0x20 a plain file.
    // "deeper" comes first although "one" was added earlier, and the file inside it is not listed.
    const std::vector<Record> expected_sub = {
        {u".", 0x54, 4096, 0x10}, {u"..", 0x56, 4096, 0x10}, {u"deeper", 94, 4096, 0x10}, {u"one", 88, 10, 0x20}};
    ASSERT_EQ(sub.size(), expected_sub.size());
    for (size_t i = 0; i < sub.size(); i++) {
        EXPECT_EQ(sub[i].name, expected_sub[i].name) << i;
        EXPECT_EQ(sub[i].size, expected_sub[i].size) << i;
        EXPECT_EQ(sub[i].file_size, expected_sub[i].file_size) << i;
        EXPECT_EQ(sub[i].attribute, expected_sub[i].attribute) << i;
    }
    const std::vector<Record> top = records_of(u"");
    ASSERT_EQ(top.size(), 2u) << "no . or .. in the root";
    EXPECT_EQ(top[0].name, u"sub");
    EXPECT_EQ(top[1].name, u"top");
}

// chunk is the most that one Read returns, with 0 for no limit. file_size replaces the length that
// GetInfo reports; without a value the true length is given.
struct ReadRow {
    const char *name;
    size_t chunk;
    std::optional<uint64_t> file_size;
    std::vector<UINTN> sizes; // what each Read of all remaining bytes gives
};

class Reads : public Volume, public ::testing::WithParamInterface<ReadRow> {};

// A loader that asks for all remaining bytes until FileSize is read.
TEST_P(Reads, GiveWhatTheFileHolds)
{
    const ReadRow &c = GetParam();
    fake::FakeFile &f = vol.add_file(u"x", pattern(3000));
    f.read_chunk = c.chunk;
    f.file_size = c.file_size;
    EFI_FILE_PROTOCOL *file = open(u"x");
    const uint64_t size = file_size_of(info(file));
    EXPECT_EQ(size, c.file_size.value_or(3000));
    std::vector<uint8_t> data(4096);
    std::vector<UINTN> got;
    uint64_t done = 0;
    // Stops after eight reads at the latest, so a file that claims more than it holds cannot keep
    // the loop running.
    while (done < size && got.size() < 8) {
        // The request is capped by the buffer before it is narrowed to UINTN. A claimed size of
        // 0x100000BB8 does not fit 32 bits, and with the cap the first request is 4096.
        UINTN n = static_cast<UINTN>(std::min<uint64_t>(size, data.size()) - done);
        EXPECT_EQ(file->Read(file, &n, data.data() + done), EFI_SUCCESS);
        got.push_back(n);
        done += n;
        if (n == 0)
            break;
    }
    EXPECT_EQ(got, c.sizes);
    // Compares only the bytes that arrived. The temporary pattern lives until the end of the whole
    // expression, so its iterator stays valid during the comparison.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<long>(done), pattern(3000).begin()));
    file->Close(file);
    root->Close(root);
}

// In chunks of 1024 the 3000 bytes come as 1024 + 1024 + 952. A file that claims 4000 gives its
// 3000 and then 0. 0x100000BB8 is 4 GiB + 3000: its low 32 bits equal the true length, so a loader
// that drops the upper half would see nothing wrong.
INSTANTIATE_TEST_SUITE_P(
    Rows, Reads,
    ::testing::Values(ReadRow{"whole", 0, std::nullopt, {3000}},
                      ReadRow{"in_chunks", 1024, std::nullopt, {1024, 1024, 952}},
                      ReadRow{"shorter_than_file_size", 0, 4000, {3000, 0}},
                      ReadRow{"size_beyond_32_bits", 0, 0x100000BB8ull, {3000, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Volume, FailuresComeWhereTheyAreSet)
{
    vol.add_file(u"closed", {1}).open_status = EFI_ERROR_BIT | 0x15; // EFI_ACCESS_DENIED
    fake::FakeFile &info_fails = vol.add_file(u"info", {1});
    info_fails.info_status = EFI_ERROR_BIT | 7; // EFI_DEVICE_ERROR
    fake::FakeFile &second_read = vol.add_file(u"read", pattern(100));
    second_read.read_status = EFI_ERROR_BIT | 7;
    // The status applies to the second Read and not the first. With chunks of 60 the first read
    // delivers part of the 100 bytes, and the failure then hits in the middle of the file.
    second_read.read_status_at = 2;
    second_read.read_chunk = 60;

    open(u"closed", EFI_ERROR_BIT | 0x15);
    EFI_FILE_PROTOCOL *f = open(u"info");
    UINTN size = 592;
    std::vector<uint8_t> buffer(size);
    EXPECT_EQ(f->GetInfo(f, &EFI_FILE_INFO_ID, &size, buffer.data()), EFI_ERROR_BIT | 7);
    f->Close(f);
    f = open(u"read");
    size = 100;
    EXPECT_EQ(f->Read(f, &size, buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(size, 60u);
    size = 40;
    EXPECT_EQ(f->Read(f, &size, buffer.data()), EFI_ERROR_BIT | 7);
    f->Close(f);
    root->Close(root);

    // Set this late because SetUp has already opened the volume once. The failed open must not
    // count as an open file, which the empty leaks() confirms.
    vol.open_volume_status = EFI_ERROR_BIT | 7;
    EXPECT_EQ(vol.protocol.OpenVolume(&vol.protocol, &root), EFI_ERROR_BIT | 7);
    EXPECT_EQ(fw.leaks(), "");
}

TEST_F(Firmware, TextBecomesADevicePathOnAVolume)
{
    // A second volume with the same protocol, added first, so that picking the first volume would
    // be noticed. The label before the colon decides.
    fake::FakeVolume &other = fw.add_volume();
    fake::FakeVolume &vol2 = fw.add_volume();
    vol2.label = u"VOL2";
    fake::FakeDevicePathFromText &text = fw.add_device_path_from_text();
    const fake::DevicePath partition = fake::device_path({fake::dp_node(4, 1, std::vector<uint8_t>(38, 0))});
    text.map(u"HD(1)", partition);
    text.refuse(u"bad");

    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *p = nullptr;
    ASSERT_EQ(bs->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&p)),
              EFI_SUCCESS);
    EFI_DEVICE_PATH_PROTOCOL *path = p->ConvertTextToDevicePath(u"VOL2:\\a\\b.dtb");
    ASSERT_NE(path, nullptr);
    // The expected path is the volume's own path without its 4-byte end node, then the file node;
    // device_path puts a new end node after them. Leaving the old one in would end the path before
    // the file.
    const fake::DevicePath want =
        fake::device_path({fake::DevicePath(vol2.device_path().begin(), vol2.device_path().end() - 4),
                           fake::dp_file(u"\\a\\b.dtb")});
    // The converted path is a pool block of exactly the path's length, and the caller frees it
    // with FreePool.
    ASSERT_EQ(fw.pool_block(path)->size, want.size());
    EXPECT_EQ(std::memcmp(path, want.data(), want.size()), 0);

    // The file system of the volume, the file part remaining.
    EFI_DEVICE_PATH_PROTOCOL *rest = path;
    EFI_HANDLE h = nullptr;
    // The volume's nodes are consumed, so rest points at the file-path node, which a loader can
    // then open on the volume found.
    EXPECT_EQ(bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &h), EFI_SUCCESS);
    EXPECT_EQ(h, vol2.handle());
    EXPECT_NE(h, other.handle());
    EXPECT_EQ(rest->Type, MEDIA_DEVICE_PATH);
    EXPECT_EQ(rest->SubType, MEDIA_FILEPATH_DP);
    EXPECT_EQ(bs->FreePool(path), EFI_SUCCESS);

    // A plain name: one file-path node, no volume found for it; kept, not a leak.
    EFI_DEVICE_PATH_PROTOCOL *plain = p->ConvertTextToDevicePath(u"boot/x");
    const fake::DevicePath lone = fake::device_path({fake::dp_file(u"boot/x")});
    EXPECT_EQ(std::memcmp(plain, lone.data(), lone.size()), 0);
    rest = plain;
    EXPECT_EQ(bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &h), EFI_NOT_FOUND);
    EFI_DEVICE_PATH_PROTOCOL *mapped = p->ConvertTextToDevicePath(u"HD(1)");
    EXPECT_EQ(std::memcmp(mapped, partition.data(), partition.size()), 0);
    EXPECT_EQ(p->ConvertTextToDevicePath(u"bad"), nullptr);
    // The three paths made are those for VOL2, boot/x and HD(1). The refused text is listed in
    // texts() but was not converted. One path was freed, and the two that were kept do not count
    // as leaks.
    EXPECT_EQ(text.converted(), 3u);
    EXPECT_EQ(text.freed(), 1u);
    EXPECT_EQ(text.texts().size(), 4u);
    EXPECT_EQ(fw.leaks(), "");
}

// Volumes on a disk and on one of its partitions: the deeper handle wins.
TEST_F(Firmware, DevicePathLookupPrefersTheDeeperHandle)
{
    const fake::DevicePath disk = fake::dp_vendor(1, 4, VEXAL_EFI_INITRD_MEDIA_GUID);
    const fake::DevicePath part = fake::dp_node(4, 1, std::vector<uint8_t>(38, 1));
    // The disk's path is a prefix of the partition's, so for a file on the partition both handles
    // match. Order of creation must not decide, hence the disk comes first.
    fake::FakeVolume &whole = fw.add_volume(fake::device_path({disk}));
    fake::FakeVolume &partition = fw.add_volume(fake::device_path({disk, part}));
    fake::DevicePath wanted = fake::device_path({disk, part, fake::dp_file(u"a")});
    const fake::DevicePath other = fake::device_path({disk, fake::dp_file(u"a")});

    // Looks up the file system for a path and gives the number of bytes that matched. The pointer
    // moves along inside the vector's own data, so its distance from the start is the matched
    // length. The const_cast is needed because the service takes a pointer to non-const nodes.
    auto lookup = [&](const fake::DevicePath &p, size_t *consumed) {
        auto *rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(p.data()));
        EFI_HANDLE h = nullptr;
        EXPECT_EQ(bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &h), EFI_SUCCESS);
        *consumed = reinterpret_cast<uint8_t *>(rest) - p.data();
        return h;
    };
    size_t consumed = 0;
    // Both nodes match the partition, the longer of the two candidates. The path without the
    // partition node below can match the disk alone.
    EXPECT_EQ(lookup(wanted, &consumed), partition.handle());
    EXPECT_EQ(consumed, disk.size() + part.size());
    EXPECT_EQ(lookup(other, &consumed), whole.handle());
    EXPECT_EQ(consumed, disk.size());
}

TEST_F(Firmware, VolumeNamedOnlyLeavesTheEndNode)
{
    fake::FakeVolume &vol = fw.add_volume();
    vol.label = u"FS0";
    EFI_DEVICE_PATH_PROTOCOL *path = fw.add_device_path_from_text().protocol.ConvertTextToDevicePath(u"FS0:");
    EFI_DEVICE_PATH_PROTOCOL *rest = path;
    EFI_HANDLE h = nullptr;
    // The text names a volume and no file, so the whole path matches and nothing but the end node
    // remains.
    EXPECT_EQ(bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &h), EFI_SUCCESS);
    EXPECT_EQ(h, vol.handle());
    EXPECT_EQ(rest->Type, END_DEVICE_PATH_TYPE);
    EXPECT_EQ(rest->SubType, END_ENTIRE_DEVICE_PATH_SUBTYPE);
}

// ---- PCI ---------------------------------------------------------------------

TEST_F(Firmware, PciDevicesShareOneEventLog)
{
    fake::FakePciDevice &bridge = fw.add_pci_device(0, 2, 0, 0x0604, 0x0007);
    // The arguments are bus, device, function, class, command and, last and optional, the segment.
    // GetLocation returns the segment first, which gives {2, 1, 0, 3}.
    fake::FakePciDevice &nic = fw.add_pci_device(1, 0, 3, 0x0200, 0x0006, 2);
    EFI_HANDLE handles[4];
    UINTN size = sizeof(handles);
    ASSERT_EQ(bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, handles), EFI_SUCCESS);
    ASSERT_EQ(size, 2 * sizeof(EFI_HANDLE));
    EXPECT_EQ(handles[0], bridge.handle());

    EFI_PCI_IO_PROTOCOL *io = nullptr;
    ASSERT_EQ(bs->HandleProtocol(handles[1], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&io)),
              EFI_SUCCESS);
    UINTN seg = 9, bus = 9, dev = 9, fn = 9;
    EXPECT_EQ(io->GetLocation(io, &seg, &bus, &dev, &fn), EFI_SUCCESS);
    EXPECT_EQ(std::vector<UINTN>({seg, bus, dev, fn}), std::vector<UINTN>({2, 1, 0, 3}));
    uint16_t v = 0;
    EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint16, 0x0A, 1, &v), EFI_SUCCESS);
    EXPECT_EQ(v, 0x0200);
    // Two bytes from 0xFF would reach past the 256 bytes of configuration space, so the read is
    // refused.
    EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint16, 0xFF, 1, &v), EFI_UNSUPPORTED);

    EXPECT_EQ(bs->DisconnectController(nic.handle(), nullptr, nullptr), EFI_SUCCESS);
    EFI_PCI_IO_PROTOCOL *b = &bridge.protocol;
    uint16_t command = 0x0003;
    EXPECT_EQ(b->Pci.Write(b, EfiPciIoWidthUint16, 0x04, 1, &command), EFI_SUCCESS);
    EXPECT_EQ(bridge.config16(0x04), 0x0003);
    EXPECT_EQ(bridge.config[0x06], 0) << "only the two bytes written";
    // Disconnects and configuration writes of all devices go into one list, so their order across
    // devices can be checked: here the nic was disconnected before the bridge was written. The
    // reads above are not in it.
    ASSERT_EQ(fw.device_events().size(), 2u);
    EXPECT_EQ(fw.device_events()[0].kind, fake::DeviceEvent::Disconnect);
    EXPECT_EQ(fw.device_events()[0].handle, nic.handle());
    EXPECT_EQ(fw.device_events()[1].kind, fake::DeviceEvent::ConfigWrite);
    EXPECT_EQ(fw.device_events()[1].handle, bridge.handle());
    EXPECT_EQ(fw.device_events()[1].offset, 0x04u);
    EXPECT_EQ(fw.device_events()[1].value, 0x0003u);
    EXPECT_EQ(fw.device_events()[1].bytes, 2u);
}

TEST_F(Firmware, PciFailuresPerDeviceAndMember)
{
    fake::FakePciDevice &d = fw.add_pci_device(1, 0, 0, 0x0604, 0x0007);
    fake::FakePciDevice &good = fw.add_pci_device(2, 0, 0, 0x0604, 0x0007);
    d.location_status = EFI_ERROR_BIT | 7;
    // The failure is tied to one offset, so the read at 0x04 below still succeeds on the same
    // device. The statuses set here do not touch the other device.
    d.read_status_at[0x0A] = EFI_ERROR_BIT | 7;
    d.write_status = EFI_ERROR_BIT | 7;
    UINTN seg, bus, dev, fn;
    uint16_t v = 0;
    EFI_PCI_IO_PROTOCOL *p = &d.protocol, *g = &good.protocol;
    EXPECT_EQ(p->GetLocation(p, &seg, &bus, &dev, &fn), EFI_ERROR_BIT | 7);
    EXPECT_EQ(p->Pci.Read(p, EfiPciIoWidthUint16, 0x0A, 1, &v), EFI_ERROR_BIT | 7);
    EXPECT_EQ(p->Pci.Read(p, EfiPciIoWidthUint16, 0x04, 1, &v), EFI_SUCCESS);
    EXPECT_EQ(p->Pci.Write(p, EfiPciIoWidthUint16, 0x04, 1, &v), EFI_ERROR_BIT | 7);
    EXPECT_EQ(d.config16(0x04), 0x0007);
    EXPECT_EQ(g->GetLocation(g, &seg, &bus, &dev, &fn), EFI_SUCCESS);
    EXPECT_EQ(g->Pci.Read(g, EfiPciIoWidthUint16, 0x0A, 1, &v), EFI_SUCCESS);
    EXPECT_EQ(g->Pci.Write(g, EfiPciIoWidthUint16, 0x04, 1, &v), EFI_SUCCESS);
    // Only the write that took effect is an event. The refused one is still counted as a call, so
    // the two numbers differ.
    EXPECT_EQ(fw.device_events().size(), 1u);
    EXPECT_EQ(fw.calls(Service::PciConfigWrite), 2u);
}

// ---- host seams ----------------------------------------------------------------

TEST_F(Firmware, ProcessorReadsAnswerWhatTheTestSets)
{
    EXPECT_EQ(cpu_read_cpsr(), 0x600001d3u);
    EXPECT_EQ(cpu_read_sctlr(), 0x00c5187du);
    EXPECT_EQ(cpu_read_id_mmfr0() & 0xF, 5u);
    EXPECT_TRUE(fw.errors().empty());
    // The default CPSR is not in HYP mode, where HSCTLR may be read, so the fake records an error.
    // The value does not matter here and is dropped.
    cpu_read_hsctlr();
    EXPECT_TRUE(has_error(fw, "HSCTLR read outside HYP mode"));

    // The low five bits of 0x1da are 0x1a, the ARM number for HYP mode. The same read now adds no
    // error and returns the value set here.
    fake::host_cpu().cpsr = 0x1da;
    fake::host_cpu().hsctlr = 0x00001005;
    EXPECT_EQ(cpu_read_hsctlr(), 0x00001005u);
    EXPECT_EQ(fw.errors().size(), 1u);
    // Only the test's own read of CPSR is counted; the mode check behind HSCTLR is not. The HSCTLR
    // count includes the read that was reported.
    EXPECT_EQ(fake::host_cpu().cpsr_reads, 1u);
    EXPECT_EQ(fake::host_cpu().hsctlr_reads, 2u);
}

TEST_F(Firmware, KernelEntryJumpsBackWithWhatItGot)
{
    std::vector<uint8_t> tree = pattern(40);
    // A function that returns without entering the kernel gives false and leaves no entry record.
    EXPECT_FALSE(fake::run_to_kernel([] {}));
    EXPECT_FALSE(fake::kernel_entry().has_value());

    ASSERT_EQ(bs->ExitBootServices(fw.image_handle(), read_map_key(bs)), EFI_SUCCESS);
    bool after = false;
    // enter_from_uefi does not return to its caller. Control comes back out of run_to_kernel,
    // which gives true, and the line after the call inside the lambda is not reached.
    EXPECT_TRUE(fake::run_to_kernel([&] {
        enter_from_uefi(0x40208000, tree.data(), 40);
        after = true;
    }));
    EXPECT_FALSE(after);
    ASSERT_TRUE(fake::kernel_entry().has_value());
    const fake::KernelEntry &e = *fake::kernel_entry();
    EXPECT_EQ(e.image_addr, 0x40208000u);
    EXPECT_EQ(e.tree, reinterpret_cast<uintptr_t>(tree.data()));
    EXPECT_EQ(e.tree_size, 40u);
    // The record holds the tree's contents as well as its address and size, so a test can examine
    // what the kernel would have been given.
    EXPECT_EQ(e.tree_bytes, tree);
    EXPECT_TRUE(e.boot_services_exited);
    EXPECT_EQ(fw.leaks(), "");
}

// Outside run_to_kernel there is no place to jump back to, and as the function must not return,
// the program ends with a message. The death test runs that in a child process.
TEST_F(Firmware, KernelEntryWithoutJumpPointStops)
{
    uint8_t tree[8] = {};
    EXPECT_DEATH(enter_from_uefi(0x40008000, tree, sizeof(tree)), "no jump point armed");
}

} // namespace
