// Measurement into a PCR as a tagged event: the event the firmware gets, and
// what happens when there is no TPM or the firmware fails.
#include <cstring>
#include <string>
#include <vector>

#include "stub_test.h"

namespace {

uint32_t address(const void *p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

void put32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 0; i < 4; i++)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

std::vector<uint8_t> tagged_event(uint32_t tag, const std::string &data_with_nul)
{
    std::vector<uint8_t> e;
    put32(e, static_cast<uint32_t>(26 + data_with_nul.size()));
    put32(e, 14);
    e.push_back(1), e.push_back(0);
    put32(e, 9);
    put32(e, 6);
    put32(e, tag);
    put32(e, static_cast<uint32_t>(data_with_nul.size()));
    e.insert(e.end(), data_with_nul.begin(), data_with_nul.end());
    return e;
}

using Measure = StubTest;

TEST_F(Measure, EventIsLoaderDataOfItsOwnSize)
{
    // The pool blocks alive when the measurement frees its event.
    std::vector<std::pair<void *, fake::PoolInfo>> blocks;
    const struct {
        uint32_t row;
        size_t event_size; // 26 + the row's data_len
    } rows[] = {{TAGGED_EVENT_INITRD, 26 + 13}, {TAGGED_EVENT_LOAD_OPTIONS, 26 + 26}};
    fw.add_tcg2();
    const char blob[] = "x";
    for (const auto &r : rows) {
        blocks.clear();
        fw.on_call(fake::Service::FreePool, 1, [&] { blocks = fw.pool_list(); });
        EXPECT_EQ(measure_into_pcr(address(blob), 1, r.row), EFI_SUCCESS);
        ASSERT_EQ(blocks.size(), 1u) << "row " << r.row;
        EXPECT_EQ(blocks[0].second.size, r.event_size) << "row " << r.row;
        EXPECT_EQ(blocks[0].second.type, static_cast<EFI_MEMORY_TYPE>(EfiLoaderData)) << "row " << r.row;
    }
}

TEST_F(Measure, LoadOptionsRowOverAHundredBytes)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7);

    EXPECT_EQ(measure_into_pcr(address(data.data()), 100, TAGGED_EVENT_LOAD_OPTIONS), EFI_SUCCESS);
    ASSERT_EQ(tpm.measurements.size(), 1u);
    const fake::Measurement &m = tpm.measurements[0];
    EXPECT_EQ(m.event.size(), 52u);
    EXPECT_EQ(m.event, tagged_event(0x8F3B22ED, std::string("LOADED_IMAGE::LoadOptions", 26)));
    EXPECT_EQ(m.flags, 0u);
    EXPECT_EQ(m.data_address, address(data.data()));
    EXPECT_EQ(m.data_length, 100u);
    EXPECT_EQ(m.data, data);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Measure, InitrdRow)
{
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    const char blob[] = "initrd bytes";
    EXPECT_EQ(measure_into_pcr(address(blob), sizeof(blob), TAGGED_EVENT_INITRD), EFI_SUCCESS);
    ASSERT_EQ(tpm.measurements.size(), 1u);
    EXPECT_EQ(tpm.measurements[0].event, tagged_event(0x8F3B22EC, std::string("Vexal initrd", 13)));
    EXPECT_EQ(tpm.measurements[0].data_length, sizeof(blob));
}

TEST_F(Measure, EachMeasurementLooksTheProtocolUpAgain)
{
    fw.add_tcg2();
    const char blob[] = "x";
    measure_into_pcr(address(blob), 1, TAGGED_EVENT_INITRD);
    measure_into_pcr(address(blob), 1, TAGGED_EVENT_LOAD_OPTIONS);
    EXPECT_EQ(fw.calls(fake::Service::LocateProtocol), 2u);
}

TEST(TaggedEventTable, RowsAreSixtyFourBytesWithZeroPadding)
{
    static_assert(sizeof(tagged_event_table) == 128);
    const struct {
        uint32_t tag;
        const char *text;
    } rows[] = {{0x8F3B22EC, "Vexal initrd"}, {0x8F3B22ED, "LOADED_IMAGE::LoadOptions"}};
    for (int r = 0; r < 2; r++) {
        const tagged_event_row &row = tagged_event_table[r];
        EXPECT_EQ(row.pcr, 9u);
        EXPECT_EQ(row.tag_id, rows[r].tag);
        EXPECT_EQ(row.data_len, std::strlen(rows[r].text) + 1);
        EXPECT_STREQ(row.data, rows[r].text);
        for (size_t i = row.data_len; i < sizeof(row.data); i++)
            EXPECT_EQ(row.data[i], 0) << "row " << r << " byte " << i;
    }
}

TEST_F(Measure, WithoutTpmUnsupportedAndSilent)
{
    const char blob[] = "x";
    EXPECT_EQ(measure_into_pcr(address(blob), 1, TAGGED_EVENT_LOAD_OPTIONS), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.calls(fake::Service::AllocatePool), 0u);
}

TEST_F(Measure, ProtocolFoundWithoutInterfaceUnsupportedAndSilent)
{
    // LocateProtocol succeeds, but the handle carries the GUID as a marker
    // only: the interface that comes back is null.
    fw.add_handle_with(EFI_TCG2_PROTOCOL_GUID, nullptr);
    const char blob[] = "x";
    EXPECT_EQ(measure_into_pcr(address(blob), 1, TAGGED_EVENT_LOAD_OPTIONS), EFI_UNSUPPORTED);
    ASSERT_EQ(fw.calls(fake::Service::LocateProtocol), 1u);
    EXPECT_EQ(fw.call_log()[fw.find_call(fake::Service::LocateProtocol)].status, EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.calls(fake::Service::AllocatePool), 0u);
}

struct failure_case {
    const char *name;
    fake::Service service;
    EFI_STATUS status;
    uint32_t row;
    EFI_STATUS result;
    const char *printed;
};

const failure_case failure_table[] = {
    // The lookup's status is not looked at, only whether an interface came back.
    {"lookup_fails", fake::Service::LocateProtocol, EFI_NOT_FOUND, 1, EFI_UNSUPPORTED, ""},
    {"event_not_allocated", fake::Service::AllocatePool, EFI_OUT_OF_RESOURCES, 0, EFI_OUT_OF_RESOURCES,
     "EFI stub: WARNING: Failed to measure data for event 0: 0x80000009\r\n"},
    {"hash_fails", fake::Service::HashLogExtendEvent, 0x80000007, 1, 0x80000007,
     "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n"},
};

void PrintTo(const failure_case &c, std::ostream *os)
{
    *os << c.name;
}

class MeasureFailure : public StubTest, public ::testing::WithParamInterface<failure_case> {};

TEST_P(MeasureFailure, WarnsAndPassesTheStatusUp)
{
    const failure_case &c = GetParam();
    fake::FakeTcg2 &tpm = fw.add_tcg2();
    fw.fail_nth(c.service, 1, c.status);
    const char blob[] = "data";
    EXPECT_EQ(measure_into_pcr(address(blob), 4, c.row), c.result);
    EXPECT_EQ(fw.console_text(), c.printed);
    EXPECT_TRUE(tpm.measurements.empty());
    // The fixture checks that the event was freed.
}

INSTANTIATE_TEST_SUITE_P(Rows, MeasureFailure, ::testing::ValuesIn(failure_table),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Measure, QuietHidesTheWarning)
{
    log_level = 4;
    fw.add_tcg2();
    fw.fail_nth(fake::Service::HashLogExtendEvent, 1, 0x80000007);
    const char blob[] = "x";
    EXPECT_EQ(measure_into_pcr(address(blob), 1, TAGGED_EVENT_INITRD), 0x80000007u);
    EXPECT_EQ(fw.console_text(), "");
}

} // namespace
