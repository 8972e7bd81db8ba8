// Image memory protection through the Memory Attribute protocol: which
// ranges get which attributes on each branch, and where a failure stops.
#include <string>
#include <vector>

#include "fake_devices.h"
#include "stub_test.h"

namespace {

using fake::Service;

// From the UEFI standard's memory attribute bits.
constexpr uint64_t memory_xp = 0x4000, memory_ro = 0x20000;
constexpr uint32_t base = 0x40100000, size = 0x30000, code = 0x18000;

struct call {
    Service member;
    uint64_t base, length, attributes;
};

std::vector<call> calls_of(const fake::FakeMemoryAttribute &m)
{
    std::vector<call> out;
    for (const fake::AttributeCall &c : m.calls)
        out.push_back({c.member, c.base, c.length, c.member == Service::GetMemoryAttributes ? 0 : c.attributes});
    return out;
}

bool operator==(const call &a, const call &b)
{
    return a.member == b.member && a.base == b.base && a.length == b.length && a.attributes == b.attributes;
}

void PrintTo(const call &c, std::ostream *os)
{
    *os << fake::service_name(c.member) << "(0x" << std::hex << c.base << ", 0x" << c.length << ", 0x"
        << c.attributes << ")";
}

const call get_all{Service::GetMemoryAttributes, base, size, 0};
const call code_ro{Service::SetMemoryAttributes, base, code, memory_ro};
const call code_x{Service::ClearMemoryAttributes, base, code, memory_xp};
const call data_xp{Service::SetMemoryAttributes, base + code, size - code, memory_xp};

struct Case {
    const char *name;
    uint64_t attributes;  // what the region has
    unsigned failing;     // the protocol call that fails (0: none)
    uint32_t code_size;
    std::vector<call> calls;
    const char *printed;
};

const Case cases[] = {
    // Only the XP bit decides; other bits the region has do not matter.
    {"NonExecutableRegion", memory_xp | 0x8, 0, code, {get_all, code_ro, code_x}, ""},
    {"ExecutableRegion", 0x8 | memory_ro, 0, code, {get_all, code_ro, data_xp}, ""},
    {"AllCodeDataPartEmpty",
     0,
     0,
     size,
     {get_all, {Service::SetMemoryAttributes, base, size, memory_ro}, {Service::SetMemoryAttributes, base + size, 0,
                                                                        memory_xp}},
     ""},
    {"ReadFails", memory_xp, 1, code, {get_all},
     "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x80000007\r\n"},
    {"ReadOnlyFails", memory_xp, 2, code, {get_all, code_ro}, "EFI stub: WARNING: Failed to remap code region read-only\r\n"},
    {"ExecutableFails", memory_xp, 3, code, {get_all, code_ro, code_x},
     "EFI stub: WARNING: Failed to remap code region executable\r\n"},
    {"NonExecutableFails", 0, 3, code, {get_all, code_ro, data_xp},
     "EFI stub: WARNING: Failed to remap data region non-executable\r\n"},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

using Protection = StubTest;

class Protect : public StubTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Protect, CallsAndWarnings)
{
    const Case &c = GetParam();
    fake::FakeMemoryAttribute &m = fake::add_memory_attribute(fw);
    m.attributes = c.attributes;
    if (c.failing != 0)
        m.fail_at[c.failing] = 0x80000007;
    protect_image_memory(base, size, c.code_size);
    EXPECT_EQ(calls_of(m), c.calls);
    EXPECT_EQ(fw.console_text(), c.printed);
}

INSTANTIATE_TEST_SUITE_P(Cases, Protect, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Protection, WithoutTheProtocolDoesNothing)
{
    protect_image_memory(base, size, code);
    EXPECT_EQ(fw.calls(Service::GetMemoryAttributes), 0u);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Protection, WarningsHiddenWhenQuiet)
{
    log_level = 4;
    fake::FakeMemoryAttribute &m = fake::add_memory_attribute(fw);
    m.fail_at[1] = 0x80000007;
    protect_image_memory(base, size, code);
    EXPECT_EQ(m.calls.size(), 1u);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Protection, ReadFailureStatusInLowerCaseHex)
{
    fake::FakeMemoryAttribute &m = fake::add_memory_attribute(fw);
    m.fail_at[1] = 0x8000000Au;
    protect_image_memory(base, size, code);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x8000000a\r\n");
}

} // namespace
