// The runtime virtual map: which descriptors are copied, how their virtual
// addresses are packed upward from 512 MiB, and what "novamap" leaves.
#include <cstring>
#include <string>
#include <vector>

#include "stub_test.h"

namespace {

constexpr uint64_t runtime = 0x8000000000000000ull;
constexpr uint32_t stride = 48; // edk2's descriptor size: wider than the record

struct Region {
    uint32_t type;
    uint64_t physical, pages, attribute;
};

// A map with the firmware's stride; each descriptor's VirtualStart starts as
// a marker, so a test sees which ones were written.
std::vector<uint8_t> map_of(const std::vector<Region> &regions)
{
    std::vector<uint8_t> map(regions.size() * stride, 0xEE);
    for (size_t i = 0; i < regions.size(); i++) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = regions[i].type;
        d.PhysicalStart = regions[i].physical;
        d.VirtualStart = 0x1234567812345678ull;
        d.NumberOfPages = regions[i].pages;
        d.Attribute = regions[i].attribute;
        std::memcpy(&map[i * stride], &d, sizeof d);
    }
    return map;
}

EFI_MEMORY_DESCRIPTOR at(const std::vector<uint8_t> &map, size_t i)
{
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, &map[i * stride], sizeof d);
    return d;
}

using RuntimeMap = StubTest;

TEST_F(RuntimeMap, PacksRegionsUpwardFrom512MiBInMapOrder)
{
    std::vector<uint8_t> map = map_of({
        {EfiRuntimeServicesCode, 0x80000000, 512, runtime | EFI_MEMORY_WB},  // 2 MiB, 2 MiB-aligned
        {EfiConventionalMemory, 0x80200000, 16, EFI_MEMORY_WB},              // not runtime
        {EfiRuntimeServicesData, 0x80401000, 3, runtime | EFI_MEMORY_WB},    // 4 KiB above 64 KiB
        {EfiRuntimeServicesData, 0x80900000, 768, runtime | EFI_MEMORY_WB},  // 3 MiB, 1 MiB-aligned
        {EfiMemoryMappedIO, 0x80C00000, 1024, runtime | EFI_MEMORY_UC},      // 4 MiB, 2 MiB-aligned
        {EfiRuntimeServicesData, 0x81100000, 1, runtime | EFI_MEMORY_WB},    // leaves the cursor unaligned
        {EfiRuntimeServicesData, 0x81000000, 16, runtime | EFI_MEMORY_WB},   // 64 KiB, 2 MiB-aligned
    });
    const std::vector<uint8_t> before = map;
    std::vector<uint8_t> buffer(map.size() + 16, 0xCC);
    uint32_t count = 99;

    EXPECT_TRUE(build_runtime_virtual_map(map.data(), map.size(), stride, buffer.data(), map.size(), &count));

    // 512 MiB; 514 MiB + 4 KiB (the cursor then moves on by 16 KiB); 514 MiB
    // + 64 KiB (64 KiB granule: not 2 MiB-aligned); 518 MiB (517 MiB + 64 KiB
    // rounded up to 2 MiB); then one page, and the 2 MiB-aligned 64 KiB
    // region on a 64 KiB granule, not a 2 MiB one.
    const uint64_t expected[] = {0x20000000, 0, 0x20201000, 0x20210000, 0x20600000, 0x20A00000, 0x20A10000};
    for (size_t i = 0; i < 7; i++) {
        if (i == 1) {
            EXPECT_EQ(std::memcmp(&map[stride], &before[stride], stride), 0) << "a non-runtime descriptor changed";
            continue;
        }
        EXPECT_EQ(at(map, i).VirtualStart, expected[i]) << "descriptor " << i;
    }
    ASSERT_EQ(count, 6u);
    // The copies: the runtime descriptors, whole stride, in map order, with
    // their new virtual addresses; nothing written past them.
    const size_t runtime_index[] = {0, 2, 3, 4, 5, 6};
    for (size_t k = 0; k < 6; k++)
        EXPECT_EQ(std::memcmp(&buffer[k * stride], &map[runtime_index[k] * stride], stride), 0) << "copy " << k;
    for (size_t b = 6 * stride; b < buffer.size(); b++)
        ASSERT_EQ(buffer[b], 0xCC) << "byte " << b;
}

// Packing cases the map above cannot tell apart, each from the start of the
// virtual range: the regions' virtual starts in map order.
struct packing_case {
    const char *name;
    std::vector<Region> regions;
    std::vector<uint64_t> virtual_starts;
};

const packing_case packing_cases[] = {
    // 15 pages 8 KiB above a 64 KiB boundary span 68 KiB from it: the next
    // region goes after all of them, not after the pages alone.
    {"OffsetCountsInTheSpan",
     {{EfiRuntimeServicesData, 0x80002000, 15, runtime | EFI_MEMORY_WB},
      {EfiRuntimeServicesData, 0x80100000, 1, runtime | EFI_MEMORY_WB}},
     {0x20002000, 0x20020000}},
    // Exactly 2 MiB on a 2 MiB boundary with the cursor off it: the 2 MiB
    // granule still applies.
    {"Exactly2MiBAfterAnotherRegion",
     {{EfiRuntimeServicesData, 0x81100000, 1, runtime | EFI_MEMORY_WB},
      {EfiRuntimeServicesCode, 0x80200000, 512, runtime | EFI_MEMORY_WB}},
     {0x20000000, 0x20200000}},
};

void PrintTo(const packing_case &c, std::ostream *os)
{
    *os << c.name;
}

class RuntimeMapPacking : public StubTest, public ::testing::WithParamInterface<packing_case> {};

TEST_P(RuntimeMapPacking, VirtualStarts)
{
    const packing_case &c = GetParam();
    std::vector<uint8_t> map = map_of(c.regions);
    std::vector<uint8_t> buffer(map.size(), 0xCC);
    uint32_t count = 99;

    EXPECT_TRUE(build_runtime_virtual_map(map.data(), map.size(), stride, buffer.data(), map.size(), &count));
    ASSERT_EQ(count, c.regions.size());
    for (size_t i = 0; i < c.regions.size(); i++) {
        EXPECT_EQ(at(map, i).VirtualStart, c.virtual_starts[i]) << "region " << i;
        EXPECT_EQ(at(buffer, i).VirtualStart, c.virtual_starts[i]) << "copy " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeMapPacking, ::testing::ValuesIn(packing_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RuntimeMap, NovamapKeepsPhysicalAddressesAndCopiesNothing)
{
    opt_novamap = 1;
    std::vector<uint8_t> map = map_of({
        {EfiRuntimeServicesCode, 0x80001000, 4, runtime | EFI_MEMORY_WB},
        {EfiConventionalMemory, 0x80200000, 16, EFI_MEMORY_WB},
        {EfiRuntimeServicesData, 0x80400000, 512, runtime | EFI_MEMORY_WB},
    });
    std::vector<uint8_t> buffer(map.size(), 0xCC);
    uint32_t count = 99;

    EXPECT_TRUE(build_runtime_virtual_map(map.data(), map.size(), stride, buffer.data(), map.size(), &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(at(map, 0).VirtualStart, 0x80001000u);
    EXPECT_EQ(at(map, 1).VirtualStart, 0x1234567812345678ull);
    EXPECT_EQ(at(map, 2).VirtualStart, 0x80400000u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(map.size(), 0xCC));
}

// The buffer holds the map as it was at its probe; runtime regions that
// multiplied since must not be copied past its end.
TEST_F(RuntimeMap, MoreRuntimeRegionsThanTheBufferHoldsIsRefused)
{
    std::vector<uint8_t> map = map_of({
        {EfiRuntimeServicesCode, 0x80000000, 1, runtime},
        {EfiRuntimeServicesData, 0x80010000, 1, runtime},
        {EfiRuntimeServicesData, 0x80020000, 1, runtime},
    });
    std::vector<uint8_t> buffer(3 * stride, 0xCC);
    uint32_t count;

    EXPECT_FALSE(build_runtime_virtual_map(map.data(), map.size(), stride, buffer.data(), 2 * stride, &count));
    EXPECT_EQ(count, 2u);
    for (size_t b = 2 * stride; b < buffer.size(); b++)
        ASSERT_EQ(buffer[b], 0xCC) << "byte " << b;
}

TEST_F(RuntimeMap, AnEmptyMapCopiesNothing)
{
    uint8_t buffer[8];
    uint32_t count = 7;
    EXPECT_TRUE(build_runtime_virtual_map(buffer, 0, stride, buffer, 0, &count));
    EXPECT_EQ(count, 0u);
}

} // namespace
