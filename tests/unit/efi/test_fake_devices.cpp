// The fake firmware's devices: behaviours the stub's tests rely on that the
// stub itself never provokes.
#include <string>
#include <vector>

#include "fake_devices.h"
#include "stub_test.h"

namespace {

using fake::Service;

// Appends the low byte first, so put(v, 22, 4) adds 22, 0, 0, 0.
void put(std::vector<uint8_t> &v, uint32_t x, int bytes)
{
    for (int i = 0; i < bytes; i++)
        v.push_back(uint8_t(x >> (8 * i)));
}

// An EFI_TCG2_EVENT with these header fields and four data bytes.
std::vector<uint8_t> tcg2_event(uint32_t size, uint32_t header_size, uint16_t version, uint32_t pcr)
{
    // Built byte by byte because the event is packed: the pcr starts at offset 10 and the data at
    // 18. The size field counts itself, so a full event is 4 + 14 + 4 = 22.
    std::vector<uint8_t> e;
    put(e, size, 4);
    put(e, header_size, 4);
    put(e, version, 2);
    put(e, pcr, 4);
    put(e, 6, 4);
    e.insert(e.end(), {1, 2, 3, 4});
    return e;
}

// Whether an event is logged is kept apart from the status, because ExtendOnly succeeds and still
// leaves the log alone.
struct extend_case {
    const char *name;
    std::vector<uint8_t> event;
    uint64_t flags;
    EFI_STATUS status;
    bool logged;
};

// The rows sit on both sides of each limit. The smallest size is 4 + 14 = 18, so 17 is refused,
// and pcr 23 passes where 24 fails. NoData still has four bytes behind its declared end, which
// must not reach the log.
const extend_case extend_cases[] = {
    {"Good", tcg2_event(22, 14, 1, 9), 0, EFI_SUCCESS, true},
    {"HighestPcr", tcg2_event(22, 14, 1, 23), 0, EFI_SUCCESS, true},
    {"NoData", tcg2_event(18, 14, 1, 0), 0, EFI_SUCCESS, true},
    {"ExtendOnly", tcg2_event(22, 14, 1, 9), 1, EFI_SUCCESS, false},
    {"HeaderSize13", tcg2_event(22, 13, 1, 9), 0, EFI_INVALID_PARAMETER, false},
    {"HeaderVersion2", tcg2_event(22, 14, 2, 9), 0, EFI_INVALID_PARAMETER, false},
    {"Pcr24", tcg2_event(22, 14, 1, 24), 0, EFI_INVALID_PARAMETER, false},
    {"SizeBelowHeader", tcg2_event(17, 14, 1, 9), 0, EFI_INVALID_PARAMETER, false},
};

// GoogleTest finds this through the argument's namespace and prints the name instead of the
// struct's bytes.
void PrintTo(const extend_case &c, std::ostream *os)
{
    *os << c.name;
}

class Extend : public ::testing::TestWithParam<extend_case> {
protected:
    fake::FakeFirmware fw;
};

TEST_P(Extend, ChecksTheEventAndLogsIt)
{
    const extend_case &c = GetParam();
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    tpm.keep_log(2, {{0x000B, 32}});
    // A copy, since the protocol takes a pointer to a non-const event.
    std::vector<uint8_t> event = c.event;
    const uint8_t hashed[3] = {7, 8, 9};
    EXPECT_EQ(tpm.protocol.HashLogExtendEvent(&tpm.protocol, c.flags, reinterpret_cast<uintptr_t>(hashed), 3,
                                              reinterpret_cast<EFI_TCG2_EVENT *>(event.data())),
              c.status);
    // The log already holds one event of its own, so a logged event makes two.
    EXPECT_EQ(tpm.event_offsets().size(), c.logged ? 2u : 1u);
    // Extending without logging still counts as a measurement.
    EXPECT_EQ(tpm.measurements.size(), c.status == EFI_SUCCESS ? 1u : 0u);
    // A refused call is also noted as an error by the fake.
    EXPECT_EQ(fw.errors().size(), c.status == EFI_SUCCESS ? 0u : 1u);
    if (c.logged) {
        // Two bytes of the size are enough for these rows. The data runs from 18 to that size:
        // four bytes for 22, none for 18.
        const uint32_t size = uint32_t(event[0] | event[1] << 8);
        const std::vector<uint8_t> data(event.begin() + 18, event.begin() + size);
        const uint32_t pcr = uint32_t(event[10]);
        // The comparison runs to the end of the log, so stray bytes after the event would fail it
        // too.
        EXPECT_EQ(std::vector<uint8_t>(tpm.log_start() + tpm.event_offsets()[1], tpm.log_start() + tpm.log_size()),
                  tpm.event_bytes(pcr, 6, data));
    }
}

INSTANTIATE_TEST_SUITE_P(Events, Extend, ::testing::ValuesIn(extend_cases),
                         [](const auto &info) { return std::string(info.param.name); });

using Devices = StubTest;

TEST_F(Devices, FinalEventsStartWithTheFirstRead)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    tpm.keep_log(2);
    EXPECT_EQ(fw.config_table(fake::guid::tcg2_final_events), tpm.final_events());
    EXPECT_EQ(tpm.final_events()->Version, 1u);
    // Appended before the log was first read, so it goes into the log but not into the final
    // events table.
    tpm.append_event(9, 6, {1});
    EXPECT_EQ(tpm.final_events()->NumberOfEvents, 0u);
    EFI_PHYSICAL_ADDRESS location = 0, last = 0;
    BOOLEAN truncated = 1;
    ASSERT_EQ(tpm.protocol.GetEventLog(&tpm.protocol, 2, &location, &last, &truncated), EFI_SUCCESS);
    EXPECT_EQ(location, reinterpret_cast<uintptr_t>(tpm.log_start()));
    // The last entry is given by its start, not by its end.
    EXPECT_EQ(last, location + tpm.event_offsets().back());
    EXPECT_EQ(truncated, 0);
    // The log was kept in format 2, so a request for format 1 is refused.
    EXPECT_EQ(tpm.protocol.GetEventLog(&tpm.protocol, 1, &location, &last, &truncated), EFI_INVALID_PARAMETER);
    tpm.append_event(9, 6, {2});
    EXPECT_EQ(tpm.final_events()->NumberOfEvents, 1u);
    // The size covers only the events, here the one appended after the read, and not the table's
    // version and count.
    EXPECT_EQ(tpm.final_events_size(), tpm.log_size() - tpm.event_offsets().back());
}

TEST_F(Devices, QueryModeInformationIsTheCallersPool)
{
    fake::FakeGop &gop = fake::add_gop(fw, {fake::GopMode{}, fake::GopMode{}});
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    UINTN size = 0;
    ASSERT_EQ(gop.protocol.QueryMode(&gop.protocol, 1, &size, &info), EFI_SUCCESS);
    EXPECT_EQ(size, sizeof *info);
    EXPECT_EQ(info->HorizontalResolution, 800u);
    EXPECT_EQ(info->PixelsPerScanLine, 800u);
    // The information block shows up as a leak until the caller frees it, which proves it came
    // from the pool.
    EXPECT_NE(fw.leaks(), "");
    fw.table()->BootServices->FreePool(info);
    // Two modes were added, so 2 is the first number out of range.
    EXPECT_EQ(gop.protocol.QueryMode(&gop.protocol, 2, &size, &info), EFI_INVALID_PARAMETER);
    EXPECT_EQ(gop.protocol.SetMode(&gop.protocol, 1), EFI_SUCCESS);
    EXPECT_EQ(gop.mode.Mode, 1u);
    // The current mode points at the device's own information, which is not for the caller to
    // free.
    EXPECT_EQ(gop.mode.Info, &gop.info);
}

TEST_F(Devices, LoadFile2ProbeThenLoad)
{
    fake::FakeLoadFile2 &lf = fake::add_load_file2(fw, {1, 2, 3, 4, 5});
    // The load delivers fewer bytes than the probe promised, so a caller has to use the size from
    // the second call.
    lf.load_bytes = 3;
    UINTN size = 0;
    // Without a buffer the call only reports the full size.
    EXPECT_EQ(lf.protocol.LoadFile(&lf.protocol, nullptr, 0, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    uint8_t buffer[5] = {};
    EXPECT_EQ(lf.protocol.LoadFile(&lf.protocol, nullptr, 0, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(size, 3u);
    // The bytes past the three that were loaded keep their zeros.
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{1, 2, 3, 0, 0}));
    EXPECT_EQ(fw.calls(Service::LoadFile), 2u);
}

TEST_F(Devices, RngAnswersByAlgorithm)
{
    fake::FakeRng &rng = fake::add_rng(fw);
    // This status applies to the raw algorithm alone: the request with a null algorithm, which
    // asks for the default, still succeeds below.
    rng.raw_status = EFI_UNSUPPORTED;
    uint8_t b[4] = {};
    EXPECT_EQ(rng.protocol.GetRNG(&rng.protocol, &fake::guid::rng_algorithm_raw, 4, b), EFI_UNSUPPORTED);
    EXPECT_EQ(rng.protocol.GetRNG(&rng.protocol, &fake::guid::rng, 4, b), EFI_UNSUPPORTED);
    EXPECT_EQ(rng.protocol.GetRNG(&rng.protocol, nullptr, 4, b), EFI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), fake::FakeRng::bytes(4));
    // Refused requests are recorded too.
    EXPECT_EQ(rng.calls.size(), 3u);
}

} // namespace
