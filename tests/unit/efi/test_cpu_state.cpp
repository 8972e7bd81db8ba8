// The processor checks and the processor-state record: the mode line, the
// LPAE check, the record under its table, and the words written after the
// exit from boot services.
#include <cstring>
#include <string>
#include <vector>

#include "host_cpu.h"
#include "service_calls.h"
#include "stub_test.h"

namespace {

using fake::Service;

// ef79e4aa-3c3d-4989-b902-07a943e550d2: the table the kernel finds the
// record under.
const EFI_GUID cpu_state_guid = {0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};

// EFI_DEVICE_ERROR, which the stub itself never returns.
constexpr EFI_STATUS device_error = EFI_ERROR_BIT | 7;

// CPSR values whose low five bits give the mode: 0x13 is SVC, 0x1a HYP and 0x1f System. The
// remaining bits are the same in all three.
constexpr uint32_t svc = 0x600001d3, hyp = 0x600001da, sys = 0x600001df;
// Each on and off pair differs in bit 0 alone, the MMU enable bit, so nothing else in the register
// can explain a different mode line.
constexpr uint32_t sctlr_on = 0x00c5187d, sctlr_off = 0x00c5187c;
constexpr uint32_t hsctlr_on = 0x30c51835, hsctlr_off = 0x30c51834;

const char lpae_refused[] = "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n";

class CpuTest : public StubTest {
protected:
    void SetUp() override
    {
        StubTest::SetUp();
        // cpu_state_ptr outlives a single test. It is cleared before and after each one, so that
        // the record of one test cannot pass for that of the next.
        cpu_state_ptr = nullptr;
    }
    void TearDown() override
    {
        StubTest::TearDown();
        cpu_state_ptr = nullptr;
    }
    // The record as installed: exactly one, under the GUID, 16 bytes of
    // loader data.
    std::vector<uint32_t> installed_record()
    {
        const void *table = fw.config_table(cpu_state_guid);
        // EXPECT and an early return, because ASSERT cannot be used in a function that returns a
        // value. Callers check for four words before they index the result.
        EXPECT_NE(table, nullptr);
        EXPECT_EQ(table, cpu_state_ptr);
        if (table == nullptr)
            return {};
        const std::optional<fake::PoolInfo> block = fw.pool_block(table);
        EXPECT_TRUE(block);
        if (block) {
            EXPECT_EQ(block->size, 16u);
            EXPECT_EQ(block->type, EfiLoaderData);
        }
        std::vector<uint32_t> words(4);
        // Copied out as four words: CPSR and control register at entry, then the same pair after
        // the exit from boot services.
        std::memcpy(words.data(), table, 16);
        return words;
    }
};

struct ModeCase {
    const char *name;
    // What the fake processor's registers hold during the call. Each row gives sctlr and hsctlr
    // opposite MMU bits, so reading the wrong one shows in both the line and the record.
    uint32_t cpsr, sctlr, hsctlr;
    const char *line;
    uint32_t control_recorded;
};

class EntryMode : public CpuTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(EntryMode, LineAndRecordFromTheModesControlRegister)
{
    const ModeCase &c = GetParam();
    fake::host_cpu().cpsr = c.cpsr;
    fake::host_cpu().sctlr = c.sctlr;
    fake::host_cpu().hsctlr = c.hsctlr;

    ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(), std::string("EFI stub: ") + c.line + "\r\n");
    const std::vector<uint32_t> words = installed_record();
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[0], c.cpsr);
    // Words 2 and 3 belong to record_cpu_state_after_exit() and are left to the AfterExit tests.
    EXPECT_EQ(words[1], c.control_recorded);
    // The order matters as well as the set: the record must exist before a table can point to it.
    EXPECT_EQ(services_without_console(fw),
              (std::vector<Service>{Service::AllocatePool, Service::InstallConfigurationTable}))
        << fw.log_text();
}

// HypMmuOn, for example, has SCTLR off and HSCTLR on. HYP mode must go by HSCTLR, so the line says
// enabled and word 1 is 0x30c51835.
INSTANTIATE_TEST_SUITE_P(
    Modes, EntryMode,
    ::testing::Values(ModeCase{"HypMmuOn", hyp, sctlr_off, hsctlr_on, "Entering in HYP mode with MMU enabled", hsctlr_on},
                      ModeCase{"HypMmuOff", hyp, sctlr_on, hsctlr_off, "Entering in HYP mode with MMU disabled",
                               hsctlr_off},
                      ModeCase{"SvcMmuOff", svc, sctlr_off, hsctlr_on, "Entering in SVC mode with MMU disabled",
                               sctlr_off},
                      ModeCase{"SvcMmuOn", svc, sctlr_on, hsctlr_off, "Entering in SVC mode with MMU enabled",
                               sctlr_on},
                      // System mode is named SVC too, and has no HSCTLR.
                      ModeCase{"SystemModeNamedSvc", sys, sctlr_on, hsctlr_off, "Entering in SVC mode with MMU enabled",
                               sctlr_on}),
    [](const auto &info) { return std::string(info.param.name); });

// ID_MMFR0[3:0], signed: 5, 6 and 7 give the long-descriptor format; 8 to
// 15 are negative. The other fields must not matter.
class VmsaField : public CpuTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(VmsaField, OnlyFiveSixAndSevenAreAccepted)
{
    const uint32_t field = GetParam();
    // The upper 28 bits are all ones, so field 5 is read as 0xfffffff5. A check that forgot to
    // mask the low four bits would refuse it.
    fake::host_cpu().id_mmfr0 = 0xfffffff0u | field;
    const EFI_STATUS status = check_cpu_and_record_entry_state();
    // The mode comes from the fake processor's initial registers, which this test leaves alone.
    const std::string mode_line = "EFI stub: Entering in SVC mode with MMU enabled\r\n";
    if (field >= 5 && field <= 7) {
        EXPECT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(fw.console_text(), mode_line);
        EXPECT_EQ(installed_record().size(), 4u);
        return;
    }
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    // The mode line first, then the refusal; the table removed again and the
    // record freed.
    EXPECT_EQ(fw.console_text(), mode_line + lpae_refused);
    EXPECT_EQ(fw.config_table(cpu_state_guid), nullptr);
    EXPECT_EQ(fw.pool_blocks(), 0u);
    // The second InstallConfigurationTable is the removal. It comes before FreePool, so the table
    // never points to freed memory.
    EXPECT_EQ(services_without_console(fw),
              (std::vector<Service>{Service::AllocatePool, Service::InstallConfigurationTable,
                                    Service::InstallConfigurationTable, Service::FreePool}))
        << fw.log_text();
}

// Range leaves out its end, so this runs 0 to 15, every value of a four-bit field.
INSTANTIATE_TEST_SUITE_P(AllValues, VmsaField, ::testing::Range(0u, 16u));

struct CpuFailure {
    const char *name;
    Service service;
    const char *message;
    // The firmware calls expected in order, the failing one included and console output left out.
    std::vector<Service> services;
};

class CpuCheckFails : public CpuTest, public ::testing::WithParamInterface<CpuFailure> {};

TEST_P(CpuCheckFails, ReportsAndReleasesTheRecord)
{
    const CpuFailure &c = GetParam();
    fw.fail_nth(c.service, 1, device_error);
    // The firmware's own status must come back unchanged. The stub never produces device_error
    // itself, so it can only stem from the injected failure.
    EXPECT_EQ(check_cpu_and_record_entry_state(), device_error);
    EXPECT_EQ(fw.console_text(), std::string("EFI stub: Entering in SVC mode with MMU enabled\r\n") + c.message);
    EXPECT_EQ(services_without_console(fw), c.services) << fw.log_text();
    EXPECT_EQ(fw.config_table(cpu_state_guid), nullptr);
    EXPECT_EQ(fw.pool_blocks(), 0u);
    // With no record allocated, the pointer must still be null. The Installation row does not look
    // at it.
    if (c.service == Service::AllocatePool)
        EXPECT_EQ(cpu_state_ptr, nullptr);
}

// A failed installation leaves no table to remove, so its row goes straight to FreePool without
// the second InstallConfigurationTable seen in VmsaField.
INSTANTIATE_TEST_SUITE_P(
    Rows, CpuCheckFails,
    ::testing::Values(CpuFailure{"Allocation", Service::AllocatePool, "EFI stub: ERROR: allocate_pool() failed\r\n",
                                 {Service::AllocatePool}},
                      CpuFailure{"Installation",
                                 Service::InstallConfigurationTable,
                                 "EFI stub: ERROR: install_configuration_table() failed\r\n",
                                 {Service::AllocatePool, Service::InstallConfigurationTable, Service::FreePool}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CpuTest, QuietHidesTheModeLineButNotTheErrors)
{
    log_level = 4;
    ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(), "");
    // Undoes the successful first run by hand, table before record, so the next run starts without
    // either.
    EXPECT_EQ(fw.table()->BootServices->InstallConfigurationTable(&cpu_state_guid, nullptr), EFI_SUCCESS);
    fw.table()->BootServices->FreePool(cpu_state_ptr);

    fake::host_cpu().id_mmfr0 = 0x3; // short descriptors only
    EXPECT_EQ(check_cpu_and_record_entry_state(), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_text(), lpae_refused);
    // The pool has already been used twice here, so the 1 means the next allocation from now on,
    // not the first of the test.
    fw.fail_nth(Service::AllocatePool, 1, device_error);
    // Drops the refusal text from the run before, as the last check compares the whole console.
    fw.clear_console();
    EXPECT_EQ(check_cpu_and_record_entry_state(), device_error);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: allocate_pool() failed\r\n");
}

struct AfterExitCase {
    const char *name;
    // The registers as they stand when the second pair is taken. The first pair comes from the
    // fake processor's initial state.
    uint32_t cpsr_then, sctlr_then, hsctlr_then;
    uint32_t control_recorded;
};

class AfterExit : public CpuTest, public ::testing::WithParamInterface<AfterExitCase> {};

TEST_P(AfterExit, SecondPairTakesTheRegisterOfTheModeThen)
{
    const AfterExitCase &c = GetParam();
    ASSERT_EQ(check_cpu_and_record_entry_state(), EFI_SUCCESS);
    fake::host_cpu().cpsr = c.cpsr_then;
    fake::host_cpu().sctlr = c.sctlr_then;
    fake::host_cpu().hsctlr = c.hsctlr_then;
    // The mark is taken after the first call has done its firmware work, so the comparison covers
    // record_cpu_state_after_exit() alone.
    const size_t mark = fw.log_mark();
    record_cpu_state_after_exit();
    EXPECT_EQ(fw.log_mark(), mark) << "no firmware call";
    // The first pair must survive the second write.
    EXPECT_EQ(installed_record(), (std::vector<uint32_t>{svc, sctlr_on, c.cpsr_then, c.control_recorded}));
}

// The CPSR of SvcMasked differs from svc only in bits 6 and 7, so word 2 shows whether the
// register was read afresh. In the Hyp row the control register changes from SCTLR in word 1 to
// HSCTLR in word 3.
INSTANTIATE_TEST_SUITE_P(
    Modes, AfterExit,
    ::testing::Values(AfterExitCase{"SvcMasked", 0x60000113, sctlr_off, hsctlr_on, sctlr_off},
                      AfterExitCase{"Hyp", hyp, sctlr_off, hsctlr_on, hsctlr_on},
                      AfterExitCase{"System", sys, sctlr_off, hsctlr_on, sctlr_off}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
