// The random seed for the kernel: RNG bytes, the consumed "RandomSeed"
// variable and an earlier stage's seed table in one record; what each
// failure prints, and that seed bytes are wiped before memory goes back.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fake_devices.h"
#include "stub_test.h"

namespace {

using fake::Service;
using fake::operator==;

constexpr UINT32 nv_bs_rt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const char no_seed[] = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const char no_memory[] = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
// Printed without a line end.
const char retaining[] = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(seed + 3 * i);
    return v;
}

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool all_zero(const uint8_t *p, size_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

class Seed : public StubTest {
protected:
    void variable(std::vector<uint8_t> data) { fw.set_variable(u"RandomSeed", fake::guid::random_seed, nv_bs_rt, data); }
    bool variable_exists() { return fw.has_variable(u"RandomSeed", fake::guid::random_seed); }

    // An earlier stage's seed table of size seed bytes, in pool memory.
    uint8_t *previous(uint32_t size, uint8_t fill = 0x77)
    {
        void *p = nullptr;
        fw.table()->BootServices->AllocatePool(EfiACPIReclaimMemory, 4 + size, &p);
        uint8_t *b = static_cast<uint8_t *>(p);
        std::memset(b + 4, fill, size);
        std::memcpy(b, &size, 4);
        fw.add_config_table(fake::guid::random_seed, b);
        fw.clear_console();
        return b;
    }

    const uint8_t *table() { return static_cast<const uint8_t *>(fw.config_table(fake::guid::random_seed)); }

    // The seed record's bytes as they are when FreePool takes it: found by
    // its type and size among the pool blocks at the n-th FreePool from now.
    void capture_at_free(unsigned n, size_t size, std::vector<uint8_t> *out)
    {
        fw.on_call(Service::FreePool, n, [this, size, out] {
            for (auto &[p, info] : fw.pool_list()) {
                if (info.type == EfiACPIReclaimMemory && info.size == size)
                    out->assign(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + size);
            }
        });
    }
};

TEST_F(Seed, NeitherSourceChangesNothing)
{
    uint8_t *prev = previous(16);
    const unsigned pools = fw.calls(Service::AllocatePool);
    EXPECT_EQ(collect_random_seed(), EFI_NOT_FOUND);
    EXPECT_EQ(fw.calls(Service::AllocatePool), pools);
    EXPECT_EQ(table(), prev);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Seed, RngBytesAlone)
{
    fake::FakeRng &rng = fake::add_rng(fw);
    ASSERT_EQ(collect_random_seed(), EFI_SUCCESS);
    const uint8_t *t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(le32(t), 32u);
    EXPECT_EQ(std::vector<uint8_t>(t + 4, t + 36), fake::FakeRng::bytes(32));
    ASSERT_TRUE(fw.pool_block(t).has_value());
    EXPECT_EQ(fw.pool_block(t)->type, EfiACPIReclaimMemory);
    EXPECT_EQ(fw.pool_block(t)->size, 36u);
    ASSERT_EQ(rng.calls.size(), 1u);
    ASSERT_TRUE(rng.calls[0].algorithm.has_value());
    EXPECT_TRUE(*rng.calls[0].algorithm == fake::guid::rng_algorithm_raw);
    EXPECT_EQ(rng.calls[0].length, 32u);
    EXPECT_EQ(rng.calls[0].buffer, t + 4);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Seed, RawRejectedThenTheDefaultFillsTheSameBytes)
{
    fake::FakeRng &rng = fake::add_rng(fw);
    rng.raw_status = EFI_UNSUPPORTED;
    ASSERT_EQ(collect_random_seed(), EFI_SUCCESS);
    ASSERT_EQ(rng.calls.size(), 2u);
    EXPECT_FALSE(rng.calls[1].algorithm.has_value());
    EXPECT_EQ(rng.calls[1].length, 32u);
    EXPECT_EQ(rng.calls[1].buffer, rng.calls[0].buffer);
    const uint8_t *t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(le32(t), 32u);
    EXPECT_EQ(std::vector<uint8_t>(t + 4, t + 36), fake::FakeRng::bytes(32));
}

// Any other failure is not retried; with nothing else the record is wiped
// and freed, and the status of the last call comes back.
TEST_F(Seed, RawFailingOtherwiseIsNotRetried)
{
    fake::FakeRng &rng = fake::add_rng(fw);
    rng.raw_status = 0x80000007; // EFI_DEVICE_ERROR
    std::vector<uint8_t> freed;
    capture_at_free(1, 36, &freed);
    EXPECT_EQ(collect_random_seed(), 0x80000007u);
    EXPECT_EQ(rng.calls.size(), 1u);
    EXPECT_EQ(table(), nullptr);
    ASSERT_EQ(freed.size(), 36u);
    EXPECT_TRUE(all_zero(freed.data(), freed.size()));
    EXPECT_EQ(fw.console_text(), no_seed);
}

TEST_F(Seed, DefaultFailingAfterRawRejectedGivesNothing)
{
    fake::FakeRng &rng = fake::add_rng(fw);
    rng.raw_status = EFI_UNSUPPORTED;
    rng.default_status = 0x80000007;
    EXPECT_EQ(collect_random_seed(), 0x80000007u);
    EXPECT_EQ(rng.calls.size(), 2u);
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(fw.console_text(), no_seed);
}

TEST_F(Seed, RngThenTheVariableWhichIsConsumed)
{
    fake::add_rng(fw);
    const std::vector<uint8_t> var = pattern(64, 0x10);
    variable(var);
    ASSERT_EQ(collect_random_seed(), EFI_SUCCESS);
    const uint8_t *t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(le32(t), 96u);
    EXPECT_EQ(std::vector<uint8_t>(t + 4, t + 36), fake::FakeRng::bytes(32));
    EXPECT_EQ(std::vector<uint8_t>(t + 36, t + 100), var);
    EXPECT_EQ(fw.pool_block(t)->size, 100u);
    EXPECT_FALSE(variable_exists());
}

TEST_F(Seed, VariableAloneWithoutRng)
{
    const std::vector<uint8_t> var = pattern(20, 0x30);
    variable(var);
    ASSERT_EQ(collect_random_seed(), EFI_SUCCESS);
    const uint8_t *t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(le32(t), 20u);
    EXPECT_EQ(std::vector<uint8_t>(t + 4, t + 24), var);
    EXPECT_FALSE(variable_exists());
}

// Content that stays in the variable must not reach the kernel: zeroed in
// the record, not counted.
TEST_F(Seed, UndeletedVariableIsZeroedAndLeftOut)
{
    fake::add_rng(fw);
    variable(pattern(64, 0x10));
    fw.fail_nth(Service::SetVariable, 1, 0x80000007);
    ASSERT_EQ(collect_random_seed(), EFI_SUCCESS);
    const uint8_t *t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(le32(t), 32u);
    EXPECT_EQ(std::vector<uint8_t>(t + 4, t + 36), fake::FakeRng::bytes(32));
    EXPECT_TRUE(all_zero(t + 36, 64));
    EXPECT_TRUE(variable_exists());
}

TEST_F(Seed, UnreadableVariableIsZeroedAndLeftOut)
{
    fake::add_rng(fw);
    variable(pattern(64, 0x10));
    fw.fail_nth(Service::GetVariable, 2, 0x80000007);
    ASSERT_EQ(collect_random_seed(), EFI_SUCCESS);
    const uint8_t *t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(le32(t), 32u);
    EXPECT_TRUE(all_zero(t + 36, 64));
    EXPECT_EQ(fw.calls(Service::SetVariable), 0u);
}

TEST_F(Seed, OnlyAnUndeletedVariableGivesNothing)
{
    variable(pattern(40, 0x10));
    fw.fail_nth(Service::SetVariable, 1, 0x80000007);
    std::vector<uint8_t> freed;
    capture_at_free(1, 44, &freed);
    EXPECT_EQ(collect_random_seed(), 0x80000007u);
    EXPECT_EQ(table(), nullptr);
    ASSERT_EQ(freed.size(), 44u);
    EXPECT_TRUE(all_zero(freed.data(), freed.size()));
    EXPECT_EQ(fw.console_text(), no_seed);
}

TEST_F(Seed, PreviousTableOf512IsMergedWipedAndFreed)
{
    fake::add_rng(fw);
    uint8_t *prev = previous(512, 0x77);
    std::vector<uint8_t> prev_at_free;
    // The record is installed, then the previous table's block goes back.
    fw.on_call(Service::FreePool, 1, [&] {
        if (fw.pool_block(prev))
            prev_at_free.assign(prev, prev + 4 + 512);
    });
    ASSERT_EQ(collect_random_seed(), EFI_SUCCESS);
    const uint8_t *t = table();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t, prev);
    EXPECT_EQ(le32(t), 32u + 512);
    EXPECT_EQ(std::vector<uint8_t>(t + 4, t + 36), fake::FakeRng::bytes(32));
    EXPECT_EQ(std::vector<uint8_t>(t + 36, t + 548), std::vector<uint8_t>(512, 0x77));
    EXPECT_FALSE(fw.pool_block(prev).has_value());
    ASSERT_EQ(prev_at_free.size(), 516u);
    EXPECT_TRUE(all_zero(prev_at_free.data() + 4, 512));
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Seed, PreviousTableOf513IsReplacedUntouched)
{
    fake::add_rng(fw);
    uint8_t *prev = previous(513, 0x77);
    fw.may_stay(prev); // the earlier stage's block, no longer in the table
    ASSERT_EQ(collect_random_seed(), EFI_SUCCESS);
    const uint8_t *t = table();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t, prev);
    EXPECT_EQ(le32(t), 32u);
    EXPECT_EQ(fw.pool_block(t)->size, 36u);
    ASSERT_TRUE(fw.pool_block(prev).has_value());
    EXPECT_EQ(le32(prev), 513u);
    EXPECT_EQ(std::vector<uint8_t>(prev + 4, prev + 517), std::vector<uint8_t>(513, 0x77));
}

TEST_F(Seed, PreviousTableAndNoMemoryWarnTwice)
{
    fake::add_rng(fw);
    uint8_t *prev = previous(16);
    fw.fail_nth(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(collect_random_seed(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(table(), prev);
    EXPECT_EQ(fw.console_text(), std::string(no_memory) + retaining);
}

TEST_F(Seed, NoMemoryWithoutPreviousWarnsOnce)
{
    variable(pattern(8, 1));
    fw.fail_nth(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(collect_random_seed(), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(variable_exists());
    EXPECT_EQ(fw.console_text(), no_memory);
}

// A variable whose probed size is near 4 GiB: the sum of the parts does not
// fit in 32 bits, so the request is all ones, which no firmware satisfies,
// rather than a wrapped small size the parts would overrun.
decltype(EFI_RUNTIME_SERVICES::GetVariable) real_get_variable;
decltype(EFI_BOOT_SERVICES::AllocatePool) real_allocate_pool;
std::vector<UINTN> pool_requests;

EFI_STATUS EFIAPI huge_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                void *data)
{
    if (data == nullptr && std::u16string(name) == u"RandomSeed") {
        *size = 0xFFFFFFF0;
        return EFI_BUFFER_TOO_SMALL;
    }
    return real_get_variable(name, guid, attributes, size, data);
}

EFI_STATUS EFIAPI recorded_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
    pool_requests.push_back(size);
    return real_allocate_pool(type, size, buffer);
}

TEST_F(Seed, VariableNearFourGiBMakesAnAllOnesRequest)
{
    fake::add_rng(fw);
    EFI_RUNTIME_SERVICES *rt = fw.table()->RuntimeServices;
    EFI_BOOT_SERVICES *bs = fw.table()->BootServices;
    real_get_variable = rt->GetVariable;
    real_allocate_pool = bs->AllocatePool;
    rt->GetVariable = huge_variable;
    bs->AllocatePool = recorded_allocate_pool;
    pool_requests.clear();

    const EFI_STATUS status = collect_random_seed();
    rt->GetVariable = real_get_variable;
    bs->AllocatePool = real_allocate_pool;

    EXPECT_TRUE(EFI_ERROR(status));
    EXPECT_EQ(pool_requests, std::vector<UINTN>{0xFFFFFFFFu});
    EXPECT_EQ(fw.console_text(), no_memory);
}

TEST_F(Seed, NothingObtainedWithPreviousTableKeepsIt)
{
    fake::FakeRng &rng = fake::add_rng(fw);
    rng.raw_status = 0x80000007;
    uint8_t *prev = previous(512, 0x77);
    EXPECT_EQ(collect_random_seed(), 0x80000007u);
    EXPECT_EQ(table(), prev);
    EXPECT_EQ(std::vector<uint8_t>(prev + 4, prev + 516), std::vector<uint8_t>(512, 0x77));
    EXPECT_EQ(fw.console_text(), std::string(no_seed) + retaining);
}

TEST_F(Seed, FailedInstallationWipesAndFrees)
{
    fake::add_rng(fw);
    variable(pattern(8, 1));
    fw.fail_nth(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    std::vector<uint8_t> freed;
    capture_at_free(1, 44, &freed);
    EXPECT_EQ(collect_random_seed(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(table(), nullptr);
    ASSERT_EQ(freed.size(), 44u);
    EXPECT_TRUE(all_zero(freed.data(), freed.size()));
    EXPECT_EQ(fw.console_text(), no_seed);
}

TEST_F(Seed, QuietHidesTheWarnings)
{
    log_level = 4;
    fake::FakeRng &rng = fake::add_rng(fw);
    rng.raw_status = 0x80000007;
    previous(8);
    EXPECT_EQ(collect_random_seed(), 0x80000007u);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Seed, ReadRngBytesUsesTheDefaultAlgorithm)
{
    uint8_t buffer[48] = {};
    EXPECT_EQ(read_rng_bytes(sizeof buffer, buffer), EFI_NOT_FOUND);
    fake::FakeRng &rng = fake::add_rng(fw);
    rng.raw_status = EFI_UNSUPPORTED;
    ASSERT_EQ(read_rng_bytes(sizeof buffer, buffer), EFI_SUCCESS);
    ASSERT_EQ(rng.calls.size(), 1u);
    EXPECT_FALSE(rng.calls[0].algorithm.has_value());
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 48), fake::FakeRng::bytes(48));
    rng.default_status = 0x80000007;
    EXPECT_EQ(read_rng_bytes(sizeof buffer, buffer), 0x80000007u);
}

} // namespace
