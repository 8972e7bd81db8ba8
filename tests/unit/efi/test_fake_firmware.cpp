// The fake firmware itself: the tests of the stub rely on these behaviours.
#include <cstring>
#include <string>
#include <vector>

#include "stub_test.h"

namespace {

using fake::Service;

class Firmware : public ::testing::Test {
protected:
    fake::FakeFirmware fw;
    EFI_BOOT_SERVICES *bs = fw.table()->BootServices;
    EFI_RUNTIME_SERVICES *rt = fw.table()->RuntimeServices;
};

TEST_F(Firmware, TableIsTheStubsSystemTable)
{
    EXPECT_EQ(system_table, fw.table());
    EXPECT_EQ(fw.table()->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
    EXPECT_EQ(fw.table()->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
}

TEST_F(Firmware, NthCallFailsWithoutEffect)
{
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

    fw.fail_always(Service::FreePool, EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 1, &a), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.pool_blocks(), 1u);
}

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
    EXPECT_EQ(bs->InstallConfigurationTable(&TPM_LOG_TABLE_GUID, record), EFI_SUCCESS);
    EXPECT_EQ(fw.leaks(), "");
    EXPECT_EQ(fw.table()->NumberOfTableEntries, 1u);
    EXPECT_EQ(fw.config_table(TPM_LOG_TABLE_GUID), record);
    EXPECT_EQ(bs->InstallConfigurationTable(&TPM_LOG_TABLE_GUID, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.table()->NumberOfTableEntries, 0u);
    EXPECT_EQ(bs->InstallConfigurationTable(&TPM_LOG_TABLE_GUID, nullptr), EFI_NOT_FOUND);
    EXPECT_NE(fw.leaks(), "");
    bs->FreePool(record);
}

TEST_F(Firmware, MemoryMapWithProbeKeyAndCarvedAllocations)
{
    fw.add_memory(EfiConventionalMemory, 0x40000000, 0x100);
    fw.add_memory(EfiRuntimeServicesData, 0x40100000, 0x10, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
    UINTN size = 0, key = 0, desc = 0;
    UINT32 version = 0;
    EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &desc, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * 48u);
    EXPECT_EQ(desc, 48u);

    EFI_PHYSICAL_ADDRESS at = 0x40010000;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 0x10, &at), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS taken = 0x40018000;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &taken), EFI_NOT_FOUND);
    EFI_PHYSICAL_ADDRESS outside = 0x50000000;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &outside), EFI_NOT_FOUND);

    std::vector<uint8_t> buffer(10 * 48);
    size = buffer.size();
    auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data());
    EXPECT_EQ(bs->GetMemoryMap(&size, map, &key, &desc, &version), EFI_SUCCESS);
    EXPECT_EQ(key, fw.map_key());
    EXPECT_EQ(version, 1u);
    ASSERT_EQ(size, 4 * 48u);
    auto d = [&](int i) { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data() + i * desc); };
    EXPECT_EQ(d(0)->PhysicalStart, 0x40000000u);
    EXPECT_EQ(d(0)->NumberOfPages, 0x10u);
    EXPECT_EQ(d(1)->Type, EfiLoaderData);
    EXPECT_EQ(d(1)->PhysicalStart, 0x40010000u);
    EXPECT_EQ(d(2)->PhysicalStart, 0x40020000u);
    EXPECT_EQ(d(2)->NumberOfPages, 0xE0u);
    EXPECT_EQ(d(3)->Attribute, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);

    const UINTN before = fw.map_key();
    EXPECT_EQ(bs->FreePages(0x40010000, 0x10), EFI_SUCCESS);
    EXPECT_NE(fw.map_key(), before);
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), before), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
    EXPECT_EQ(fw.leaks(), "");
}

TEST_F(Firmware, PagesBelowALimitAreRealMemory)
{
    EFI_PHYSICAL_ADDRESS at = 0xFFFFFFFF;
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &at), EFI_SUCCESS);
    EXPECT_EQ(at % 4096, 0u);
    std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(at)), 0, 2 * 4096);
    EXPECT_EQ(fw.pages_in_use(), 2u);
    EXPECT_EQ(bs->FreePages(at, 1), EFI_NOT_FOUND) << "only whole allocations are freed";
    EXPECT_EQ(bs->FreePages(at, 2), EFI_SUCCESS);
    EXPECT_EQ(fw.errors().size(), 1u);
}

TEST_F(Firmware, HandlesAndProtocols)
{
    int gop = 0, other = 0;
    EXPECT_EQ(fw.calls(Service::LocateHandle), 0u);
    UINTN size = 0;
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
              EFI_NOT_FOUND);
    EFI_HANDLE h1 = fw.add_handle_with(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
    EFI_HANDLE h2 = fw.add_handle_with(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &other);
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 8u);
    EFI_HANDLE found[2];
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, found), EFI_SUCCESS);
    EXPECT_EQ(found[0], h1);
    EXPECT_EQ(found[1], h2);
    void *iface = nullptr;
    EXPECT_EQ(bs->HandleProtocol(h2, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &iface), EFI_SUCCESS);
    EXPECT_EQ(iface, &other);
    EXPECT_EQ(bs->HandleProtocol(h2, &EFI_PCI_IO_PROTOCOL_GUID, &iface), EFI_UNSUPPORTED);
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
    EXPECT_EQ(bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &remaining, &device), EFI_SUCCESS);
    EXPECT_EQ(device, h);
    EXPECT_EQ(remaining, &path.end);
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
    EXPECT_EQ(rt->GetVariable(secure_boot_variable_name, &EFI_GLOBAL_VARIABLE, &attributes, &size, &value),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, &value), EFI_SUCCESS);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &MOK_VARIABLE_GUID, nullptr, &size, &value), EFI_NOT_FOUND);
    EXPECT_EQ(rt->SetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, 0, 0, nullptr), EFI_SUCCESS);
    EXPECT_FALSE(fw.has_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE));
}

TEST_F(Firmware, TimerAndKeyOnTheVirtualClock)
{
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 10 * 10000000ull), EFI_SUCCESS);
    EFI_EVENT events[2] = {timer, fw.table()->ConIn->WaitForKey};
    UINTN index = 9;

    fw.press_key(0, u'y', 30000000);
    EXPECT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(fw.now(), 30000000u);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(fw.table()->ConIn->ReadKeyStroke(fw.table()->ConIn, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');
    EXPECT_EQ(fw.table()->ConIn->ReadKeyStroke(fw.table()->ConIn, &key), EFI_NOT_READY);

    EXPECT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(fw.now(), 100000000u);
    EXPECT_EQ(bs->WaitForEvent(1, events, &index), EFI_UNSUPPORTED) << "a timer that fired no longer can";
    EXPECT_EQ(fw.open_events(), 1u);
    EXPECT_EQ(bs->CloseEvent(timer), EFI_SUCCESS);
    EXPECT_EQ(bs->Stall(5), EFI_SUCCESS);
    EXPECT_EQ(fw.now(), 100000050u);
    EXPECT_EQ(fw.errors().size(), 1u);
}

TEST_F(Firmware, ConsoleRecordsEachCall)
{
    CHAR16 a[] = u"one", b[] = u"two\r\n";
    fw.table()->ConOut->OutputString(fw.table()->ConOut, a);
    fw.table()->ConOut->OutputString(fw.table()->ConOut, b);
    ASSERT_EQ(fw.console_calls().size(), 2u);
    EXPECT_EQ(fw.console_calls()[1], u"two\r\n");
    EXPECT_EQ(fw.console_text(), "onetwo\r\n");
}

TEST_F(Firmware, TcgProtocolMembersInOrder)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    ASSERT_EQ(bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&tcg2)), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS location = 1, last = 1;
    BOOLEAN truncated = 1;
    EXPECT_EQ(tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated),
              EFI_INVALID_PARAMETER);
    tpm.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = {EFI_SUCCESS, 0x1000, 0x1040, 0};
    EXPECT_EQ(tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated),
              EFI_SUCCESS);
    EXPECT_EQ(location, 0x1000u);
    EXPECT_EQ(last, 0x1040u);
}

} // namespace
