// The TPM event log for the kernel: the record copied from the firmware's
// crypto-agile or TCG 1.2 log, the final-events size at that moment, and
// what happens without a log or when memory runs out.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fake_devices.h"
#include "stub_test.h"

namespace {

using fake::Service;

// TCG algorithm identifiers.
constexpr uint16_t sha1 = 0x0004, sha256 = 0x000B, sha384 = 0x000C;
constexpr EFI_TCG2_EVENT_LOG_FORMAT tcg_1_2 = 1, tcg_2 = 2;

void put(std::vector<uint8_t> &v, uint32_t x, int bytes)
{
    for (int i = 0; i < bytes; i++)
        v.push_back(uint8_t(x >> (8 * i)));
}

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::vector<uint8_t> data(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(seed + i);
    return v;
}

// A crypto-agile event with its own digest list.
std::vector<uint8_t> event2(uint32_t type, const std::vector<fake::TpmBank> &digests, uint32_t event_size)
{
    std::vector<uint8_t> e;
    put(e, 9, 4);
    put(e, type, 4);
    put(e, uint32_t(digests.size()), 4);
    for (const fake::TpmBank &d : digests) {
        put(e, d.algorithm, 2);
        e.insert(e.end(), d.digest_size, 0xAB);
    }
    put(e, event_size, 4);
    e.insert(e.end(), event_size, 0x5A);
    return e;
}

const std::vector<fake::TpmBank> two_banks = {{sha1, 20}, {sha256, 32}};

class TpmLog : public StubTest {
protected:
    // The record under the kernel's TPM log GUID, checked for its framing.
    struct published {
        uint32_t size, preboot;
        uint8_t version;
        std::vector<uint8_t> log;
    };

    std::optional<published> record()
    {
        const auto *r = static_cast<const uint8_t *>(fw.config_table(fake::guid::tpm_log));
        if (r == nullptr)
            return std::nullopt;
        const uint32_t size = le32(r);
        EXPECT_EQ(fw.pool_block(r)->type, EfiACPIReclaimMemory);
        EXPECT_EQ(fw.pool_block(r)->size, 12u + size);
        EXPECT_EQ(std::vector<uint8_t>(r + 9 + size, r + 12 + size), std::vector<uint8_t>(3, 0));
        return published{size, le32(r + 4), r[8], std::vector<uint8_t>(r + 9, r + 9 + size)};
    }

    std::vector<uint8_t> log(const fake::FakeTcg2 &tpm, size_t bytes)
    {
        return std::vector<uint8_t>(tpm.log_start(), tpm.log_start() + bytes);
    }
};

TEST_F(TpmLog, CryptoAgileWithTwoBanks)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    tpm.keep_log(tcg_2, two_banks);
    tpm.append_event(0, 8, data(10, 1));
    tpm.append_event(9, 6, data(40, 2));
    // The last event: 12 + (2 + 20) + (2 + 32) + 4 + EventSize bytes.
    ASSERT_EQ(tpm.log_size() - tpm.event_offsets().back(), 12u + 22 + 34 + 4 + 40);

    publish_tpm_event_log();
    const auto r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, 2);
    EXPECT_EQ(r->size, tpm.log_size());
    EXPECT_EQ(r->log, log(tpm, tpm.log_size()));
    EXPECT_EQ(r->preboot, 0u);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(TpmLog, FinalEventsAlreadyLoggedAreCounted)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    tpm.keep_log(tcg_2, {{sha1, 20}, {sha256, 32}, {sha384, 48}});
    tpm.append_event(0, 8, data(10, 1));
    tpm.log_read = true; // an earlier reader asked for the log
    tpm.append_event(9, 6, data(7, 2));
    tpm.append_event(9, 6, data(300, 3));
    ASSERT_EQ(tpm.final_events()->NumberOfEvents, 2u);

    publish_tpm_event_log();
    const auto r = record();
    ASSERT_TRUE(r);
    const size_t per_event = 12 + 22 + 34 + 50 + 4;
    EXPECT_EQ(r->preboot, per_event + 7 + per_event + 300);
    EXPECT_EQ(r->preboot, tpm.final_events_size());
    EXPECT_EQ(r->size, tpm.log_size());
}

// The walk stops at the first event it cannot size: the rounds left look at
// that same event.
TEST_F(TpmLog, FinalEventsWalkStopsAtAZeroSizeEvent)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    tpm.keep_log(tcg_2, two_banks);
    tpm.log_read = true;
    tpm.append_event(9, 6, data(5, 1));
    tpm.append_raw(event2(0, two_banks, 0)); // an empty slot
    tpm.append_event(9, 6, data(9, 2));
    ASSERT_EQ(tpm.final_events()->NumberOfEvents, 3u);

    publish_tpm_event_log();
    const auto r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->preboot, 12u + 22 + 34 + 4 + 5);
}

TEST_F(TpmLog, FinalEventCountWithOnlyAHighWordCountsNothing)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    tpm.keep_log(tcg_2, two_banks);
    tpm.log_read = true;
    tpm.append_event(9, 6, data(5, 1));
    tpm.final_events()->NumberOfEvents = 1ull << 32;

    publish_tpm_event_log();
    const auto r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->preboot, 0u);
}

TEST_F(TpmLog, OnlyTheSpecIdEventGivesSizeZero)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    tpm.keep_log(tcg_2, two_banks);
    ASSERT_EQ(tpm.event_offsets(), std::vector<size_t>{0});

    publish_tpm_event_log();
    const auto r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, 0u);
    EXPECT_EQ(r->version, 2);
}

TEST_F(TpmLog, NoLastEntryStillPublishesWithTheFinalEvents)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    tpm.keep_log(tcg_2, two_banks);
    tpm.log_read = true;
    tpm.append_event(9, 6, data(5, 1));
    tpm.logs[tcg_2] = {EFI_SUCCESS, reinterpret_cast<uintptr_t>(tpm.log_start()), 0, 0};

    publish_tpm_event_log();
    const auto r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, 0u);
    EXPECT_EQ(r->preboot, 12u + 22 + 34 + 4 + 5);
}

TEST_F(TpmLog, LastEventWithAnotherDigestCountIsLeftOut)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    tpm.keep_log(tcg_2, two_banks);
    tpm.append_event(9, 6, data(5, 1));
    tpm.append_raw(event2(6, {{sha1, 20}}, 8));

    publish_tpm_event_log();
    const auto r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, tpm.event_offsets().back());
    EXPECT_EQ(r->log, log(tpm, tpm.event_offsets().back()));
}

TEST_F(TpmLog, FirstEventNotASpecIdEventSizesNothing)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    tpm.keep_log(tcg_2, two_banks);
    tpm.log_read = true;
    tpm.append_event(9, 6, data(5, 1));
    tpm.append_event(9, 6, data(6, 1));
    const_cast<uint8_t *>(tpm.log_start())[32 + 14] = '4'; // "Spec ID Event04"

    publish_tpm_event_log();
    const auto r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, tpm.event_offsets().back());
    EXPECT_EQ(r->preboot, 0u);
}

TEST_F(TpmLog, Tcg12LogWhenTheCryptoAgileOneIsMissing)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    tpm.keep_log(tcg_1_2);
    tpm.append_event(0, 8, data(10, 1));
    tpm.append_event(4, 5, data(33, 2));
    // (last - location) + 32 + EventSize of the last event.
    ASSERT_EQ(tpm.log_size(), tpm.event_offsets().back() + 32 + 33);

    publish_tpm_event_log();
    const auto r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, 1);
    EXPECT_EQ(r->preboot, 0u);
    EXPECT_EQ(r->size, tpm.log_size());
    EXPECT_EQ(r->log, log(tpm, tpm.log_size()));
    EXPECT_EQ(fw.calls(Service::GetEventLog), 2u);
}

TEST_F(TpmLog, CryptoAgileLocationZeroFallsBackToTcg12)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    tpm.keep_log(tcg_1_2);
    tpm.append_event(0, 8, data(10, 1));
    tpm.logs[tcg_2] = {EFI_SUCCESS, 0, 0, 0};

    publish_tpm_event_log();
    const auto r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, 1);
    EXPECT_EQ(r->size, tpm.log_size());
}

TEST_F(TpmLog, NoLogInEitherFormatPublishesNothing)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    tpm.logs[tcg_1_2] = {EFI_SUCCESS, 0, 0, 0};
    publish_tpm_event_log();
    EXPECT_FALSE(record());
    EXPECT_EQ(fw.calls(Service::GetEventLog), 2u);
    EXPECT_EQ(fw.calls(Service::AllocatePool), 0u);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(TpmLog, WithoutTcg2NothingButTheLookup)
{
    publish_tpm_event_log();
    EXPECT_FALSE(record());
    EXPECT_EQ(fw.log_text(), "LocateProtocol");
}

TEST_F(TpmLog, RecordNotAllocated)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    tpm.keep_log(tcg_2, two_banks);
    tpm.append_event(9, 6, data(5, 1));
    fw.fail_nth(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    publish_tpm_event_log();
    EXPECT_FALSE(record());
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
}

TEST_F(TpmLog, RecordNotInstalledIsFreedSilently)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    tpm.keep_log(tcg_2, two_banks);
    fw.fail_nth(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    publish_tpm_event_log();
    EXPECT_FALSE(record());
    EXPECT_EQ(fw.calls(Service::FreePool), 1u);
    EXPECT_EQ(fw.console_text(), "");
}

// What the boot does: the log is published, then the initial RAM disk is
// measured; that event reaches the log and, the log having been read, the
// final-events table the kernel replays.
TEST_F(TpmLog, MeasurementAfterPublishingGoesToTheFinalEvents)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    tpm.keep_log(tcg_2, two_banks);
    publish_tpm_event_log();
    const std::vector<uint8_t> blob = data(64, 7);
    ASSERT_EQ(measure_into_pcr(uint32_t(reinterpret_cast<uintptr_t>(blob.data())), 64, TAGGED_EVENT_INITRD),
              EFI_SUCCESS);
    ASSERT_EQ(tpm.event_offsets().size(), 2u);
    ASSERT_EQ(tpm.final_events()->NumberOfEvents, 1u);

    std::vector<uint8_t> tagged;
    put(tagged, 0x8F3B22EC, 4);
    put(tagged, 13, 4);
    const char text[] = "Vexal initrd";
    tagged.insert(tagged.end(), text, text + 13);
    const std::vector<uint8_t> expected = tpm.event_bytes(9, 6, tagged);
    EXPECT_EQ(std::vector<uint8_t>(tpm.log_start() + tpm.event_offsets()[1], tpm.log_start() + tpm.log_size()),
              expected);
    EXPECT_EQ(std::vector<uint8_t>(tpm.final_events()->Event, tpm.final_events()->Event + expected.size()),
              expected);
    EXPECT_EQ(crypto_agile_event_size(tpm.final_events()->Event, tpm.log_start()), expected.size());
}

} // namespace
