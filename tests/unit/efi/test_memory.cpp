// The memory layer: the memory map in one record, pages below a limit,
// page release, first-fit placement over the map, configuration tables.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "page_spy.h"
#include "stub_test.h"

namespace {

using fake::Service;

// 800f683f-d08b-423a-a293-965c3c6fe2b4: the table the kernel finds the
// boot memory map under.
const EFI_GUID boot_memory_map_guid = {0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

constexpr uint32_t untouched = 0xDEADBEEF;
// EFI_DEVICE_ERROR, which the stub itself never returns.
constexpr EFI_STATUS device_error = EFI_ERROR_BIT | 7;

using PageService = StubTest;

// ---- fetch_memory_map ------------------------------------------------------

struct FetchCase {
    const char *name;
    bool install;
    UINTN desc_size;
};

class FetchMap : public StubTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(FetchMap, RecordHoldsTheMapWithRoomFor32More)
{
    const FetchCase &c = GetParam();
    fw.set_descriptor_size(c.desc_size);
    const std::vector<EFI_MEMORY_DESCRIPTOR> expected = fw.memory_map();
    const uint32_t probe = uint32_t(expected.size() * c.desc_size);

    memory_map_record *map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, c.install), EFI_SUCCESS);
    ASSERT_NE(map, nullptr);

    const uint32_t capacity = probe + 32 * uint32_t(c.desc_size);
    EXPECT_EQ(map->capacity, capacity);
    EXPECT_EQ(map->map_size, probe);
    EXPECT_EQ(map->desc_size, c.desc_size);
    EXPECT_EQ(map->desc_ver, 1u);
    EXPECT_EQ(map->map_key, fw.map_key());
    const std::optional<fake::PoolInfo> block = fw.pool_block(map);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size, 24 + capacity);
    EXPECT_EQ(block->type, c.install ? EfiACPIReclaimMemory : EfiLoaderData);
    const uint8_t *descriptors = reinterpret_cast<const uint8_t *>(map) + 24;
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(std::memcmp(descriptors + i * c.desc_size, &expected[i], sizeof expected[i]), 0) << "descriptor " << i;

    // The table is installed before the map is read, so that reading the
    // map is the last thing that changes it.
    const Service with_table[] = {Service::GetMemoryMap, Service::AllocatePool, Service::InstallConfigurationTable,
                                  Service::GetMemoryMap};
    const Service without[] = {Service::GetMemoryMap, Service::AllocatePool, Service::GetMemoryMap};
    const std::vector<Service> services = c.install ? std::vector<Service>(std::begin(with_table), std::end(with_table))
                                                    : std::vector<Service>(std::begin(without), std::end(without));
    EXPECT_EQ(fw.services_since(0), services) << fw.log_text();
    if (c.install)
        EXPECT_EQ(fw.config_table(boot_memory_map_guid), map);
    else {
        EXPECT_EQ(fw.config_table(boot_memory_map_guid), nullptr);
        fw.table()->BootServices->FreePool(map);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FetchMap,
                         ::testing::Values(FetchCase{"InstalledStride48", true, 48},
                                           FetchCase{"PrivateStride48", false, 48},
                                           FetchCase{"InstalledStride40", true, 40},
                                           FetchCase{"PrivateStride40", false, 40}),
                         [](const auto &info) { return std::string(info.param.name); });

// The record has room for 32 descriptors more than the probe saw, for a
// map that grows before it is read; one more does not fit.
TEST_F(PageService, MapMayGrowBy32DescriptorsBetweenProbeAndRead)
{
    for (unsigned growth : {32u, 33u}) {
        const uint32_t probe = uint32_t(fw.memory_map().size() * fw.descriptor_size());
        fw.on_call(Service::GetMemoryMap, 2, [&] { fw.grow_memory_map(growth); });
        memory_map_record *map = nullptr;
        const EFI_STATUS status = fetch_memory_map(&map, 0);
        if (growth == 32) {
            ASSERT_EQ(status, EFI_SUCCESS);
            EXPECT_EQ(map->map_size, probe + 32 * fw.descriptor_size());
            EXPECT_EQ(map->map_size, map->capacity);
            fw.table()->BootServices->FreePool(map);
        } else {
            EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
            EXPECT_EQ(map, nullptr);
            EXPECT_EQ(fw.pool_blocks(), 0u);
        }
    }
}

// Any probe answer but "buffer too small" means the map cannot be sized.
class MapProbeAnswer : public StubTest, public ::testing::WithParamInterface<EFI_STATUS> {};

TEST_P(MapProbeAnswer, IsALoadErrorWithNothingAllocated)
{
    for (int install = 0; install < 2; install++) {
        const size_t mark = fw.log_mark();
        fw.fail_nth(Service::GetMemoryMap, 1, GetParam());
        memory_map_record *map = reinterpret_cast<memory_map_record *>(uintptr_t(untouched));
        EXPECT_EQ(fetch_memory_map(&map, install), EFI_LOAD_ERROR);
        EXPECT_EQ(map, reinterpret_cast<memory_map_record *>(uintptr_t(untouched)));
        EXPECT_EQ(fw.services_since(mark), std::vector<Service>{Service::GetMemoryMap}) << fw.log_text(mark);
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, MapProbeAnswer,
                         ::testing::Values(EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_NOT_FOUND, device_error));

struct FetchFailure {
    const char *name;
    bool install;
    Service service;
    unsigned nth;
    std::vector<Service> services;
};

class FetchFails : public StubTest, public ::testing::WithParamInterface<FetchFailure> {};

TEST_P(FetchFails, UndoesWhatWasDoneAndPassesTheStatusOn)
{
    const FetchFailure &c = GetParam();
    fw.fail_nth(c.service, c.nth, device_error);
    memory_map_record *map = reinterpret_cast<memory_map_record *>(uintptr_t(untouched));
    EXPECT_EQ(fetch_memory_map(&map, c.install), device_error);
    EXPECT_EQ(map, reinterpret_cast<memory_map_record *>(uintptr_t(untouched)));
    EXPECT_EQ(fw.services_since(0), c.services) << fw.log_text();
    EXPECT_EQ(fw.config_table(boot_memory_map_guid), nullptr);
    EXPECT_EQ(fw.pool_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FetchFails,
    ::testing::Values(
        FetchFailure{"PoolInstalled", true, Service::AllocatePool, 1, {Service::GetMemoryMap, Service::AllocatePool}},
        FetchFailure{"PoolPrivate", false, Service::AllocatePool, 1, {Service::GetMemoryMap, Service::AllocatePool}},
        FetchFailure{"Install",
                     true,
                     Service::InstallConfigurationTable,
                     1,
                     {Service::GetMemoryMap, Service::AllocatePool, Service::InstallConfigurationTable,
                      Service::FreePool}},
        FetchFailure{"MapReadInstalled",
                     true,
                     Service::GetMemoryMap,
                     2,
                     {Service::GetMemoryMap, Service::AllocatePool, Service::InstallConfigurationTable,
                      Service::GetMemoryMap, Service::InstallConfigurationTable, Service::FreePool}},
        FetchFailure{"MapReadPrivate",
                     false,
                     Service::GetMemoryMap,
                     2,
                     {Service::GetMemoryMap, Service::AllocatePool, Service::GetMemoryMap, Service::FreePool}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- allocate_pages_below --------------------------------------------------

struct BelowCase {
    const char *name;
    uint32_t size;
    uint32_t limit;
    UINTN pages;
    uint64_t highest;
    uint32_t address; // where the fake's top-down placement then puts them
};

// RAM from 0x9ff00000 to 0xa0100000, on both sides of the limits below.
class PagesBelow : public StubTest, public ::testing::WithParamInterface<BelowCase> {
protected:
    void SetUp() override
    {
        StubTest::SetUp();
        fw.clear_memory_map();
        fw.add_memory(EfiConventionalMemory, 0x9ff00000, 0x200);
    }
};

TEST_P(PagesBelow, AsksForWholePagesEndingAtOrBelowTheLimit)
{
    const BelowCase &c = GetParam();
    PageSpy spy(fw);
    uint32_t address = untouched;
    ASSERT_EQ(allocate_pages_below(c.size, &address, c.limit), EFI_SUCCESS);
    ASSERT_EQ(spy.requests.size(), 1u);
    EXPECT_EQ(spy.requests[0].type, AllocateMaxAddress);
    EXPECT_EQ(spy.requests[0].memory_type, EfiLoaderData);
    EXPECT_EQ(spy.requests[0].pages, c.pages);
    EXPECT_EQ(spy.requests[0].address, c.highest);
    EXPECT_EQ(address, c.address);
    ASSERT_EQ(fw.page_ranges().size(), 1u);
    EXPECT_EQ(fw.page_ranges()[0].base, c.address);
    EXPECT_EQ(fw.page_ranges()[0].pages, c.pages);
    free_pages_range(c.size, address);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PagesBelow,
    ::testing::Values(BelowCase{"TwoMiBBelowTop", 0x200000, 0xFFFFFFFF, 512, 0xFFFFFFFF, 0x9ff00000},
                      BelowCase{"OneByteIsOnePage", 1, 0xFFFFFFFF, 1, 0xFFFFFFFF, 0xa00ff000},
                      BelowCase{"OnePageExactly", 4096, 0xFFFFFFFF, 1, 0xFFFFFFFF, 0xa00ff000},
                      BelowCase{"OnePageAndAByte", 4097, 0xFFFFFFFF, 2, 0xFFFFFFFF, 0xa00fe000},
                      BelowCase{"LimitIsLastByteOfAPage", 4096, 0x9FFFFFFF, 1, 0x9FFFFFFF, 0x9ffff000},
                      BelowCase{"LimitOnAPageExcludesThatPage", 4096, 0xA0000000, 1, 0x9FFFFFFF, 0x9ffff000},
                      BelowCase{"LimitOnAPageBelow", 4096, 0x9FFFF000, 1, 0x9FFFEFFF, 0x9fffe000},
                      BelowCase{"LimitInsideAPage", 8192, 0x9FFFF7FF, 2, 0x9FFFEFFF, 0x9fffd000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PageService, BelowPassesTheFailureOnWithTheAddressUntouched)
{
    PageSpy spy(fw);
    uint32_t address = untouched;
    // All RAM lies above 0x40000000.
    EXPECT_EQ(allocate_pages_below(4096, &address, 0x3FFFFFFF), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, untouched);
    fw.fail_nth(Service::AllocatePages, 1, device_error);
    EXPECT_EQ(allocate_pages_below(4096, &address, 0xFFFFFFFF), device_error);
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(spy.requests.size(), 2u);
    EXPECT_TRUE(fw.page_ranges().empty());
}

// ---- free_pages_range ----------------------------------------------------

struct FreeCase {
    uint32_t size;
    UINTN pages;
};

class FreeRange : public StubTest, public ::testing::WithParamInterface<FreeCase> {};

TEST_P(FreeRange, FreesTheSizeRoundedUpToPages)
{
    const FreeCase &c = GetParam();
    EFI_PHYSICAL_ADDRESS base = 0;
    ASSERT_EQ(fw.table()->BootServices->AllocatePages(AllocateAnyPages, EfiLoaderData, c.pages, &base), EFI_SUCCESS);
    PageSpy spy(fw);
    free_pages_range(c.size, uint32_t(base));
    EXPECT_EQ(spy.releases, (std::vector<page_release>{{base, c.pages}}));
    EXPECT_TRUE(fw.page_ranges().empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, FreeRange,
                         ::testing::Values(FreeCase{1, 1}, FreeCase{4096, 1}, FreeCase{4097, 2},
                                           FreeCase{0x2000000, 8192}, FreeCase{0x2000001, 8193}));

TEST_F(PageService, FreeingZeroBytesCallsNothing)
{
    const unsigned before = fw.total_calls();
    free_pages_range(0, 0x40000000);
    EXPECT_EQ(fw.total_calls(), before);
}

// ---- alloc_pages_lowest_above ----------------------------------------------

struct Region {
    EFI_MEMORY_TYPE type;
    uint64_t base;
    uint64_t pages;
    uint64_t attribute = EFI_MEMORY_WB;
};

struct LowestCase {
    const char *name;
    std::vector<Region> map;
    uint32_t size, alignment, minimum;
    EFI_STATUS status;
    uint32_t address; // on success
};

constexpr uint64_t hot = EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE;

class Placement : public StubTest {
protected:
    void SetUp() override
    {
        StubTest::SetUp();
        fw.clear_memory_map();
    }
    void use_map(const std::vector<Region> &map)
    {
        for (const Region &r : map)
            fw.add_memory(r.type, r.base, r.pages, r.attribute);
    }
};

class LowestAbove : public Placement, public ::testing::WithParamInterface<LowestCase> {};

TEST_P(LowestAbove, TakesTheFirstFittingDescriptor)
{
    const LowestCase &c = GetParam();
    use_map(c.map);
    PageSpy spy(fw);
    uint32_t address = untouched;
    EXPECT_EQ(alloc_pages_lowest_above(c.size, c.alignment, &address, c.minimum), c.status);
    EXPECT_TRUE(fw.high_address_requests().empty());
    EXPECT_EQ(fw.pool_blocks(), 0u) << "the map record is released";
    if (c.status != EFI_SUCCESS) {
        EXPECT_EQ(address, untouched);
        EXPECT_TRUE(fw.page_ranges().empty());
        return;
    }
    EXPECT_EQ(address, c.address);
    const UINTN pages = (uint64_t(c.size) + 4095) / 4096;
    ASSERT_FALSE(spy.requests.empty());
    const page_request &r = spy.requests.back();
    EXPECT_EQ(r.type, AllocateAddress);
    EXPECT_EQ(r.memory_type, EfiLoaderData);
    EXPECT_EQ(r.pages, pages);
    EXPECT_EQ(r.address, c.address);
    ASSERT_EQ(fw.page_ranges().size(), 1u);
    EXPECT_EQ(fw.page_ranges()[0].base, c.address);
    EXPECT_EQ(fw.page_ranges()[0].pages, pages);
    free_pages_range(c.size, address);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LowestAbove,
    ::testing::Values(
        LowestCase{"AlignmentZeroIsOnePage", {{EfiConventionalMemory, 0x40001000, 16}}, 4096, 0, 0, EFI_SUCCESS,
                   0x40001000},
        LowestCase{"AlignmentOneIsOnePage", {{EfiConventionalMemory, 0x40001000, 16}}, 4096, 1, 0, EFI_SUCCESS,
                   0x40001000},
        LowestCase{"AlignmentRoundsTheStartUp", {{EfiConventionalMemory, 0x40001000, 0x100}}, 4096, 0x10000, 0,
                   EFI_SUCCESS, 0x40010000},
        LowestCase{"SizeRoundedToPages", {{EfiConventionalMemory, 0x40000000, 2}}, 4097, 4096, 0, EFI_SUCCESS,
                   0x40000000},
        LowestCase{"FromTheAlignedMinimumInsideADescriptor", {{EfiConventionalMemory, 0x40000000, 0x100}}, 0x8000,
                   0x10000, 0x40012345, EFI_SUCCESS, 0x40020000},
        LowestCase{"MinimumLeavesExactlyTheSize", {{EfiConventionalMemory, 0x40000000, 16}}, 0x1000, 4096,
                   0x4000F000, EFI_SUCCESS, 0x4000F000},
        LowestCase{"MinimumLeavesTooLittle", {{EfiConventionalMemory, 0x40000000, 16}}, 0x2000, 4096, 0x4000F000,
                   EFI_NOT_FOUND, 0},
        LowestCase{"AlignedStartPastTheEnd", {{EfiConventionalMemory, 0x40001000, 0x20}}, 0x1000, 0x100000, 0,
                   EFI_NOT_FOUND, 0},
        LowestCase{"DescriptorBelowTheMinimum",
                   {{EfiConventionalMemory, 0x40000000, 16}, {EfiConventionalMemory, 0x40100000, 16}},
                   0x1000, 4096, 0x40010000, EFI_SUCCESS, 0x40100000},
        LowestCase{"HotPluggableNeverUsed",
                   {{EfiConventionalMemory, 0x40000000, 64, hot}, {EfiConventionalMemory, 0x40100000, 64}}, 0x1000,
                   4096, 0, EFI_SUCCESS, 0x40100000},
        LowestCase{"OnlyHotPluggable", {{EfiConventionalMemory, 0x40000000, 64, hot}}, 0x1000, 4096, 0,
                   EFI_NOT_FOUND, 0},
        LowestCase{"OtherTypesNeverUsed",
                   {{EfiBootServicesData, 0x40000000, 64}, {EfiLoaderData, 0x40040000, 64},
                    {EfiConventionalMemory, 0x40100000, 64}},
                   0x1000, 4096, 0, EFI_SUCCESS, 0x40100000},
        LowestCase{"TooSmallPassedOver",
                   {{EfiConventionalMemory, 0x40000000, 1}, {EfiConventionalMemory, 0x40100000, 2}}, 0x2000, 4096,
                   0, EFI_SUCCESS, 0x40100000},
        // Listed but above 4 GiB: the address would not fit the 32 bits the
        // callers take.
        LowestCase{"AboveFourGiBPassedOver",
                   {{EfiConventionalMemory, 0x40000000, 1}, {EfiConventionalMemory, 0x100000000, 0x10000}}, 0x2000,
                   4096, 0, EFI_NOT_FOUND, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Placement, AlsoWithTheNarrowStride)
{
    fw.set_descriptor_size(40);
    use_map({{EfiBootServicesData, 0x40000000, 16}, {EfiConventionalMemory, 0x40010000, 1},
             {EfiConventionalMemory, 0x40020000, 4}});
    uint32_t address = untouched;
    EXPECT_EQ(alloc_pages_lowest_above(0x3000, 4096, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, 0x40020000u);
    free_pages_range(0x3000, address);
}

TEST_F(Placement, MapOrderWinsOverAddressOrder)
{
    use_map({{EfiConventionalMemory, 0x40000000, 16}, {EfiConventionalMemory, 0x40100000, 16}});
    PageSpy spy(fw);
    spy.edit_map([](std::vector<EFI_MEMORY_DESCRIPTOR> &d) { std::reverse(d.begin(), d.end()); });
    uint32_t address = untouched;
    EXPECT_EQ(alloc_pages_lowest_above(0x1000, 4096, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, 0x40100000u);
    free_pages_range(0x1000, address);
}

TEST_F(Placement, FailedAllocationMovesOnToTheNextDescriptor)
{
    use_map({{EfiConventionalMemory, 0x40000000, 16}, {EfiConventionalMemory, 0x40100000, 16}});
    PageSpy spy(fw);
    fw.fail_nth(Service::AllocatePages, 1, EFI_NOT_FOUND);
    uint32_t address = untouched;
    EXPECT_EQ(alloc_pages_lowest_above(0x1000, 4096, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, 0x40100000u);
    ASSERT_EQ(spy.requests.size(), 2u);
    EXPECT_EQ(spy.requests[0].address, 0x40000000u);
    EXPECT_EQ(spy.requests[1].address, 0x40100000u);
    free_pages_range(0x1000, address);
}

TEST_F(Placement, EveryAllocationFailingIsNotFound)
{
    use_map({{EfiConventionalMemory, 0x40000000, 16}, {EfiConventionalMemory, 0x40100000, 16}});
    fw.fail_always(Service::AllocatePages, EFI_OUT_OF_RESOURCES);
    uint32_t address = untouched;
    EXPECT_EQ(alloc_pages_lowest_above(0x1000, 4096, &address, 0), EFI_NOT_FOUND);
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(fw.calls(Service::AllocatePages), 2u);
    EXPECT_EQ(fw.calls(Service::FreePool), 1u);
}

// A descriptor that starts below 4 GiB and ends above it (the fake cannot
// back one with memory, so it is only written into the map): a block that
// would cross 4 GiB is never asked for.
TEST_F(Placement, BlockCrossingFourGiBIsPassedOver)
{
    use_map({{EfiConventionalMemory, 0x40000000, 1}});
    PageSpy spy(fw);
    spy.edit_map([](std::vector<EFI_MEMORY_DESCRIPTOR> &d) {
        EFI_MEMORY_DESCRIPTOR x{};
        x.Type = EfiConventionalMemory;
        x.PhysicalStart = 0xFFFF0000;
        x.NumberOfPages = 0x20;
        x.Attribute = EFI_MEMORY_WB;
        d.push_back(x);
    });
    uint32_t address = untouched;
    EXPECT_EQ(alloc_pages_lowest_above(0x2000, 4096, &address, 0xFFFFF000), EFI_NOT_FOUND);
    EXPECT_EQ(address, untouched);
    EXPECT_TRUE(spy.requests.empty());
    EXPECT_TRUE(fw.high_address_requests().empty());
}

struct MapFailure {
    const char *name;
    Service service;
    unsigned nth;
    EFI_STATUS injected, result;
};

class LowestAboveMapFails : public StubTest, public ::testing::WithParamInterface<MapFailure> {};

TEST_P(LowestAboveMapFails, ReturnsTheMapStatusWithoutAllocating)
{
    const MapFailure &c = GetParam();
    fw.fail_nth(c.service, c.nth, c.injected);
    uint32_t address = untouched;
    EXPECT_EQ(alloc_pages_lowest_above(0x1000, 4096, &address, 0), c.result);
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(fw.calls(Service::AllocatePages), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, LowestAboveMapFails,
                         ::testing::Values(MapFailure{"Probe", Service::GetMemoryMap, 1, device_error, EFI_LOAD_ERROR},
                                           MapFailure{"Pool", Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
                                                      EFI_OUT_OF_RESOURCES},
                                           MapFailure{"Read", Service::GetMemoryMap, 2, device_error,
                                                      device_error}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- find_config_table -----------------------------------------------------

using ConfigTableLookup = StubTest;

TEST_F(ConfigTableLookup, NoEntriesGiveNull)
{
    ASSERT_EQ(fw.table()->NumberOfTableEntries, 0u);
    EXPECT_EQ(find_config_table(boot_memory_map_guid), nullptr);
}

TEST_F(ConfigTableLookup, EarlierOfTwoEqualGuidsWins)
{
    int first, second, other;
    const EFI_GUID different = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    fw.add_config_table(different, &other);
    fw.add_config_table(boot_memory_map_guid, &first);
    fw.add_config_table(boot_memory_map_guid, &second);
    EXPECT_EQ(find_config_table(boot_memory_map_guid), &first);
    EXPECT_EQ(find_config_table(different), &other);
}

// A GUID that differs in any one of its 16 bytes is another table.
TEST_F(ConfigTableLookup, EveryByteOfTheGuidCounts)
{
    int table;
    fw.add_config_table(boot_memory_map_guid, &table);
    for (size_t i = 0; i < sizeof(EFI_GUID); i++) {
        EFI_GUID g = boot_memory_map_guid;
        reinterpret_cast<uint8_t *>(&g)[i] ^= 0x01;
        EXPECT_EQ(find_config_table(g), nullptr) << "byte " << i;
    }
    EXPECT_EQ(find_config_table(boot_memory_map_guid), &table);
}

} // namespace
