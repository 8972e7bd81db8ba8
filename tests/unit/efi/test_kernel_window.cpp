// The kernel's memory window: 34 MiB taken, a 2 MiB-aligned base chosen in
// it, 32 MiB kept from base + 0x3000 and the rest given back; and the image
// relocation that copies an image into new pages.
#include <sstream>
#include <string>
#include <vector>

#include "host_cpu.h"
#include "page_spy.h"
#include "stub_test.h"

namespace {

using fake::Service;

constexpr uint32_t untouched = 0xDEADBEEF;
// EFI_DEVICE_ERROR, which the stub itself never returns.
constexpr EFI_STATUS device_error = EFI_ERROR_BIT | 7;

struct window {
    uint32_t image_addr = untouched, image_size = untouched, reserve_addr = untouched, reserve_size = untouched;

    EFI_STATUS reserve() { return reserve_kernel_memory(&image_addr, &image_size, &reserve_addr, &reserve_size, nullptr, nullptr); }
    bool untouched_all() const
    {
        return image_addr == untouched && image_size == untouched && reserve_addr == untouched &&
               reserve_size == untouched;
    }
};

struct RoundingCase {
    const char *name;
    uint32_t start;       // where the free memory begins: the 34 MiB land here
    uint32_t kernel_base;
    std::vector<page_release> frees; // head (when there is one), then tail
    const char *console;
};

// Only one descriptor, 36 MiB from the case's start, so the first
// allocation lands exactly there.
class KernelWindowSetup : public StubTest {
protected:
    void use_free_memory_at(uint32_t start, uint64_t pages = 0x2400)
    {
        fw.clear_memory_map();
        fw.add_memory(EfiConventionalMemory, start, pages);
    }
};

class KernelWindow : public KernelWindowSetup, public ::testing::WithParamInterface<RoundingCase> {};

TEST_P(KernelWindow, BaseRoundedAndOnlyTheWindowKept)
{
    const RoundingCase &c = GetParam();
    use_free_memory_at(c.start);
    PageSpy spy(fw);
    window w;
    ASSERT_EQ(w.reserve(), EFI_SUCCESS);

    EXPECT_EQ(w.image_addr, c.kernel_base + 0x8000);
    EXPECT_EQ(w.image_size, 0u);
    EXPECT_EQ(w.reserve_addr, c.kernel_base + 0x3000);
    EXPECT_EQ(w.reserve_size, 0x2000000u);
    ASSERT_EQ(spy.requests.size(), 1u);
    EXPECT_EQ(spy.requests[0].pages, 0x2200u);
    EXPECT_EQ(spy.requests[0].address, c.start);
    EXPECT_EQ(spy.releases, c.frees);
    ASSERT_EQ(fw.page_ranges().size(), 1u);
    EXPECT_EQ(fw.page_ranges()[0].base, c.kernel_base + 0x3000);
    EXPECT_EQ(fw.page_ranges()[0].pages, 0x2000u);
    EXPECT_EQ(fw.page_ranges()[0].type, EfiLoaderData);
    EXPECT_EQ(fw.console_text(), c.console);
    free_pages_range(w.reserve_size, w.reserve_addr);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, KernelWindow,
    ::testing::Values(
        RoundingCase{"OnA2MiBBoundary", 0x40000000, 0x40000000, {{0x40000000, 3}, {0x42003000, 509}}, ""},
        RoundingCase{"OffsetBelowTheThreshold", 0x40002000, 0x40000000, {{0x40002000, 1}, {0x42003000, 511}}, ""},
        RoundingCase{"OffsetExactly0x3000", 0x40003000, 0x40000000, {{0x42003000, 512}}, ""},
        RoundingCase{"Offset0x4000RoundsUp", 0x40004000, 0x40200000, {{0x40004000, 511}, {0x42203000, 1}},
                     "EFI stub: Free memory starts at 0x40004000, setting kernel_base to 0x40200000\r\n"},
        RoundingCase{"LastPageOfA2MiBBlock", 0x401FF000, 0x40200000, {{0x401FF000, 4}, {0x42203000, 508}},
                     "EFI stub: Free memory starts at 0x401ff000, setting kernel_base to 0x40200000\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The debug line is printed above log level 7 only ("efi=debug" gives 10).
TEST_F(KernelWindowSetup, DebugLineOnlyAboveLevelSeven)
{
    use_free_memory_at(0x40000000);
    const struct {
        int32_t level;
        const char *console;
    } levels[] = {
        {4, ""},
        {7, ""},
        {8, "EFI stub: DEBUG: image addr == 0x40008000, reserve_addr == 0x40003000\r\n"},
        {10, "EFI stub: DEBUG: image addr == 0x40008000, reserve_addr == 0x40003000\r\n"},
    };
    for (const auto &l : levels) {
        log_level = l.level;
        fw.clear_console();
        window w;
        ASSERT_EQ(w.reserve(), EFI_SUCCESS);
        EXPECT_EQ(fw.console_text(), l.console) << "log level " << l.level;
        free_pages_range(w.reserve_size, w.reserve_addr);
    }
}

struct ReserveFailure {
    const char *name;
    uint64_t free_pages; // of the one descriptor at 0x40000000
    Service service;
    unsigned nth;
    EFI_STATUS injected, result;
};

class KernelWindowFails : public KernelWindowSetup, public ::testing::WithParamInterface<ReserveFailure> {};

TEST_P(KernelWindowFails, ReportsAndHoldsNothing)
{
    const ReserveFailure &c = GetParam();
    use_free_memory_at(0x40000000, c.free_pages);
    if (c.injected != EFI_SUCCESS)
        fw.fail_nth(c.service, c.nth, c.injected);
    window w;
    EXPECT_EQ(w.reserve(), c.result);
    EXPECT_TRUE(w.untouched_all());
    EXPECT_TRUE(fw.page_ranges().empty());
    EXPECT_EQ(fw.pool_blocks(), 0u);
    EXPECT_EQ(fw.calls(Service::FreePages), 0u);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KernelWindowFails,
    ::testing::Values(
        // 34 MiB less one page: nothing holds the first allocation.
        ReserveFailure{"NoRoomFor34MiB", 0x21FF, Service::AllocatePages, 1, EFI_SUCCESS, EFI_NOT_FOUND},
        ReserveFailure{"MapProbe", 0x2400, Service::GetMemoryMap, 1, device_error, EFI_LOAD_ERROR},
        ReserveFailure{"MapRecord", 0x2400, Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        ReserveFailure{"Allocation", 0x2400, Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}),
    [](const auto &info) { return std::string(info.param.name); });

// The window holds 32 MiB from base + 0x3000, the kernel runs from base +
// 0x8000: 0x1FFB000 bytes for the decoded kernel and the BSS it clears
// straight after itself. A kernel that does not fit is refused before any
// memory is asked for.
struct FitCase {
    const char *name;
    uint32_t decoded, bss;
    bool fits;
};

class KernelFit : public StubTest, public ::testing::WithParamInterface<FitCase> {};

// What the window keeps from the run address on is exactly what the check
// allows.
TEST_F(KernelWindowSetup, RoomFromTheRunAddressIs0x1FFB000)
{
    use_free_memory_at(0x40004000);
    window w;
    ASSERT_EQ(w.reserve(), EFI_SUCCESS);
    EXPECT_EQ(w.reserve_addr + w.reserve_size - w.image_addr, 0x1FFB000u);
    free_pages_range(w.reserve_size, w.reserve_addr);
}

TEST_P(KernelFit, OnlyAKernelThatFitsTheWindowPasses)
{
    const FitCase &c = GetParam();
    fake::set_image_kernel(c.decoded, c.bss);
    EXPECT_EQ(check_kernel_fits_window(), c.fits ? EFI_SUCCESS : EFI_LOAD_ERROR);
    EXPECT_EQ(fw.total_calls(), 0u) << fw.log_text();
    if (c.fits) {
        EXPECT_EQ(fw.console_text(), "");
        return;
    }
    std::ostringstream line;
    line << std::hex << "EFI stub: ERROR: Kernel too large for its window: 0x" << c.decoded << " bytes and 0x"
         << c.bss << " of BSS, room for 0x1ffb000\r\n";
    EXPECT_EQ(fw.console_text(), line.str());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, KernelFit,
    ::testing::Values(FitCase{"ExactlyTheWindow", 0x1FFB000, 0, true},
                      FitCase{"OneByteTooMany", 0x1FFB001, 0, false},
                      FitCase{"WithBssExactly", 0x1000000, 0xFFB000, true},
                      FitCase{"BssOneByteTooMany", 0x1000000, 0xFFB001, false},
                      FitCase{"FortyMiB", 0x2800000, 0, false},
                      // Sums that wrap in 32 bits are still too large.
                      FitCase{"BssWrapsTheSum", 0x1000, 0xFFFFF000, false},
                      FitCase{"AllOnes", 0xFFFFFFFF, 0xFFFFFFFF, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- relocate_image --------------------------------------------------------

// A source image in host memory, bytes that show any misplaced copy.
std::vector<uint8_t> image_bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 7 + (i >> 8) + 1);
    return v;
}

std::vector<uint8_t> bytes_at(uint32_t address, size_t n)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(address));
    return std::vector<uint8_t>(p, p + n);
}

uint32_t address_of(const std::vector<uint8_t> &v)
{
    return uint32_t(reinterpret_cast<uintptr_t>(v.data()));
}

struct BadArguments {
    const char *name;
    bool null_pointer;
    uint32_t image_size, alloc_size;
};

class RelocateRefuses : public StubTest, public ::testing::WithParamInterface<BadArguments> {};

TEST_P(RelocateRefuses, WithoutCallingTheFirmware)
{
    const BadArguments &c = GetParam();
    uint32_t address = untouched;
    EXPECT_EQ(relocate_image(c.null_pointer ? nullptr : &address, c.image_size, c.alloc_size, 0x40000000, 4096, 0),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(fw.total_calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, RelocateRefuses,
                         ::testing::Values(BadArguments{"NullPointer", true, 16, 4096},
                                           BadArguments{"EmptyImage", false, 0, 4096},
                                           BadArguments{"ImageLargerThanAllocation", false, 4097, 4096},
                                           BadArguments{"AllocationZero", false, 1, 0},
                                           BadArguments{"AllocationZeroEmptyImage", false, 0, 0},
                                           BadArguments{"AllocationZeroLargestImage", false, 0xFFFFFFFF, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

using RelocateImage = StubTest;

TEST_F(RelocateImage, ToThePreferredAddressWhenFree)
{
    const std::vector<uint8_t> image = image_bytes(0x2345);
    uint32_t address = address_of(image);
    PageSpy spy(fw);
    // An image as large as its allocation is accepted.
    ASSERT_EQ(relocate_image(&address, 0x2345, 0x2345, 0x40100000, 0x200000, 0), EFI_SUCCESS);
    EXPECT_EQ(address, 0x40100000u);
    ASSERT_EQ(spy.requests.size(), 1u);
    EXPECT_EQ(spy.requests[0].type, AllocateAddress);
    EXPECT_EQ(spy.requests[0].memory_type, EfiLoaderData);
    EXPECT_EQ(spy.requests[0].pages, 3u);
    EXPECT_EQ(spy.requests[0].address, 0x40100000u);
    EXPECT_EQ(bytes_at(address, image.size()), image);
    EXPECT_EQ(fw.console_text(), "");
    free_pages_range(0x2345, address);
}

TEST_F(RelocateImage, ElsewhereWhenThePreferredAddressIsTaken)
{
    const std::vector<uint8_t> image = image_bytes(5000);
    uint32_t address = address_of(image);
    PageSpy spy(fw);
    // 0x47000000 is the firmware's own boot-services data; the fall-back
    // takes the lowest 2 MiB-aligned free block at or above 0x40300000.
    ASSERT_EQ(relocate_image(&address, 5000, 0x10000, 0x47000000, 0x200000, 0x40300000), EFI_SUCCESS);
    EXPECT_EQ(address, 0x40400000u);
    ASSERT_EQ(spy.requests.size(), 2u);
    EXPECT_EQ(spy.requests[0].address, 0x47000000u);
    EXPECT_EQ(spy.requests[0].pages, 16u);
    EXPECT_NE(spy.requests[0].status, EFI_SUCCESS);
    EXPECT_EQ(spy.requests[1].address, 0x40400000u);
    EXPECT_EQ(spy.requests[1].pages, 16u);
    EXPECT_EQ(bytes_at(address, image.size()), image);
    // Only image-size bytes are copied: the rest is as the firmware gave it.
    const uint8_t *rest = reinterpret_cast<uint8_t *>(uintptr_t(address)) + image.size();
    for (size_t i = 0; i < 0x10000 - image.size(); i++)
        ASSERT_EQ(rest[i], 0xA5) << "byte " << image.size() + i;
    free_pages_range(0x10000, address);
}

TEST_F(RelocateImage, NowhereReportsAndKeepsTheAddress)
{
    const std::vector<uint8_t> image = image_bytes(64);
    uint32_t address = address_of(image);
    // Nothing free at or above 0x48000000, where the RAM ends.
    EXPECT_EQ(relocate_image(&address, 64, 4096, 0x47000000, 4096, 0x48000000), EFI_NOT_FOUND);
    EXPECT_EQ(address, address_of(image));
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
    EXPECT_TRUE(fw.page_ranges().empty());
}

} // namespace
