// Secure Boot state from the firmware's variables: which variables decide,
// which are read at all, and what is printed.
#include <optional>
#include <string>
#include <vector>

#include "stub_test.h"

namespace {

// EFI_GLOBAL_VARIABLE and the first-stage loader's vendor GUID, as the
// UEFI standard and that loader publish them.
const EFI_GUID global_variable = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
const EFI_GUID mok_guid = {0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

constexpr UINT32 nv = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 bs_rt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct Variable {
    std::vector<uint8_t> data;
    UINT32 attributes = nv | bs_rt;
};

const char enabled_text[] = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char unknown_text[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

struct Case {
    const char *name;
    std::optional<Variable> secure_boot, setup_mode, mok;
    int32_t state;
    unsigned reads; // GetVariable calls
    const char *console;
};

const Case cases[] = {
    {"SecureBootAbsent", std::nullopt, Variable{{1}}, Variable{{1}, bs_rt}, SECURE_BOOT_DISABLED, 1, ""},
    {"SecureBootTwoBytes", Variable{{1, 0}}, std::nullopt, std::nullopt, SECURE_BOOT_UNKNOWN, 1, unknown_text},
    {"SecureBootOnly", Variable{{1}}, std::nullopt, std::nullopt, SECURE_BOOT_ENABLED, 3, enabled_text},
    {"SecureBootTwoCountsAsOn", Variable{{2}}, std::nullopt, std::nullopt, SECURE_BOOT_ENABLED, 3, enabled_text},
    {"SecureBootOffStillReadsSetupMode", Variable{{0}}, Variable{{0}}, Variable{{1}, bs_rt}, SECURE_BOOT_DISABLED,
     2, ""},
    {"SetupModeOne", Variable{{1}}, Variable{{1}}, Variable{{1}, bs_rt}, SECURE_BOOT_DISABLED, 2, ""},
    {"SetupModeTwoIsNotSetupMode", Variable{{1}}, Variable{{2}}, std::nullopt, SECURE_BOOT_ENABLED, 3,
     enabled_text},
    {"SetupModeTwoBytesCountsAsNot", Variable{{1}}, Variable{{1, 1}}, std::nullopt, SECURE_BOOT_ENABLED, 3,
     enabled_text},
    // The failed SetupMode read leaves its size in DataSize; the next read
    // still offers one byte, so a two-byte MokSBStateRT fails too.
    {"SetupModeTwoBytesThenMokTwoBytes", Variable{{1}}, Variable{{1, 1}}, Variable{{1, 0}, bs_rt},
     SECURE_BOOT_ENABLED, 3, enabled_text},
    {"MokVolatileOne", Variable{{1}}, Variable{{0}}, Variable{{1}, bs_rt}, SECURE_BOOT_DISABLED, 3, ""},
    {"MokNonVolatileOne", Variable{{1}}, Variable{{0}}, Variable{{1}, nv | bs_rt}, SECURE_BOOT_ENABLED, 3,
     enabled_text},
    {"MokVolatileZero", Variable{{1}}, std::nullopt, Variable{{0}, bs_rt}, SECURE_BOOT_ENABLED, 3, enabled_text},
    {"MokVolatileTwo", Variable{{1}}, std::nullopt, Variable{{2}, bs_rt}, SECURE_BOOT_ENABLED, 3, enabled_text},
    {"MokTwoBytes", Variable{{1}}, std::nullopt, Variable{{1, 0}, bs_rt}, SECURE_BOOT_ENABLED, 3, enabled_text},
};

class SecureBootState : public StubTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SecureBootState, FromTheVariables)
{
    const Case &c = GetParam();
    if (c.secure_boot)
        fw.set_variable(u"SecureBoot", global_variable, c.secure_boot->attributes, c.secure_boot->data);
    if (c.setup_mode)
        fw.set_variable(u"SetupMode", global_variable, c.setup_mode->attributes, c.setup_mode->data);
    if (c.mok)
        fw.set_variable(u"MokSBStateRT", mok_guid, c.mok->attributes, c.mok->data);

    EXPECT_EQ(get_secure_boot_state(), c.state);
    EXPECT_EQ(fw.calls(fake::Service::GetVariable), c.reads);
    EXPECT_EQ(fw.console_text(), c.console);
}

INSTANTIATE_TEST_SUITE_P(Cases, SecureBootState, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

using SecureBoot = StubTest;

TEST_F(SecureBoot, ReadErrorOtherThanNotFoundIsUnknown)
{
    fw.set_variable(u"SecureBoot", global_variable, nv | bs_rt, {1});
    fw.fail_nth(fake::Service::GetVariable, 1, EFI_UNSUPPORTED);
    EXPECT_EQ(get_secure_boot_state(), SECURE_BOOT_UNKNOWN);
    EXPECT_EQ(fw.console_text(), unknown_text);
}

TEST_F(SecureBoot, FailedSetupModeReadCountsAsNotInSetupMode)
{
    fw.set_variable(u"SecureBoot", global_variable, nv | bs_rt, {1});
    fw.set_variable(u"SetupMode", global_variable, nv | bs_rt, {1});
    fw.fail_nth(fake::Service::GetVariable, 2, EFI_UNSUPPORTED);
    EXPECT_EQ(get_secure_boot_state(), SECURE_BOOT_ENABLED);
}

TEST_F(SecureBoot, QuietHidesTheInformationButNotTheError)
{
    log_level = 4;
    fw.set_variable(u"SecureBoot", global_variable, nv | bs_rt, {1});
    EXPECT_EQ(get_secure_boot_state(), SECURE_BOOT_ENABLED);
    EXPECT_EQ(fw.console_text(), "");
    fw.set_variable(u"SecureBoot", global_variable, nv | bs_rt, {1, 1});
    EXPECT_EQ(get_secure_boot_state(), SECURE_BOOT_UNKNOWN);
    EXPECT_EQ(fw.console_text(), unknown_text);
}

} // namespace
