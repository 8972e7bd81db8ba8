// Sizing crypto-agile log events against the log's ID event.
#include <cstring>
#include <string>
#include <vector>

#include "stub_test.h"

namespace {

// TCG algorithm identifiers and digest sizes.
constexpr uint16_t sha1 = 0x0004, sha256 = 0x000B, sha384 = 0x000C;

void put(std::vector<uint8_t> &v, uint32_t x, int bytes)
{
    for (int i = 0; i < bytes; i++)
        v.push_back(uint8_t(x >> (8 * i)));
}

// The first event of a crypto-agile log: a TCG_PCR_EVENT whose data is a
// TCG_EfiSpecIDEventStruct listing the banks.
std::vector<uint8_t> id_event(const std::vector<std::pair<uint16_t, uint16_t>> &banks)
{
    std::vector<uint8_t> data(16);
    std::memcpy(data.data(), "Spec ID Event03", 16);
    put(data, 0, 4);                  // platformClass
    data.insert(data.end(), {0, 2, 0, 2});
    put(data, uint32_t(banks.size()), 4);
    for (auto [id, size] : banks)
        put(data, id, 2), put(data, size, 2);
    data.push_back(0);                // vendorInfoSize

    std::vector<uint8_t> e;
    put(e, 0, 4);                     // PCRIndex
    put(e, 3, 4);                     // EV_NO_ACTION
    e.insert(e.end(), 20, 0);         // SHA-1 digest, zero
    put(e, uint32_t(data.size()), 4);
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

std::vector<uint8_t> event2(uint32_t type, const std::vector<std::pair<uint16_t, uint16_t>> &digests,
                            uint32_t event_size)
{
    std::vector<uint8_t> e;
    put(e, 9, 4);
    put(e, type, 4);
    put(e, uint32_t(digests.size()), 4);
    for (auto [id, size] : digests) {
        put(e, id, 2);
        e.insert(e.end(), size, 0xAB);
    }
    put(e, event_size, 4);
    e.insert(e.end(), event_size, 0x5A);
    e.insert(e.end(), 64, 0xFF); // what follows must not count
    return e;
}

const std::vector<std::pair<uint16_t, uint16_t>> two_banks = {{sha1, 20}, {sha256, 32}};

using EventSize = StubTest;

TEST_F(EventSize, TwoBanks)
{
    const auto header = id_event(two_banks);
    const auto event = event2(6, {{sha1, 20}, {sha256, 32}}, 40);
    EXPECT_EQ(crypto_agile_event_size(event.data(), header.data()), 12u + (2 + 20) + (2 + 32) + 4 + 40);
}

TEST_F(EventSize, DigestsInAnotherOrderThanTheHeaderLists)
{
    const auto header = id_event({{sha256, 32}, {sha384, 48}, {sha1, 20}});
    const auto event = event2(6, {{sha1, 20}, {sha384, 48}, {sha256, 32}}, 7);
    EXPECT_EQ(crypto_agile_event_size(event.data(), header.data()), 12u + 22 + 50 + 34 + 4 + 7);
}

struct Unsizable {
    const char *name;
    std::vector<uint8_t> header, event;
};

std::vector<uint8_t> with_byte(std::vector<uint8_t> v, size_t at, uint8_t value)
{
    v[at] = value;
    return v;
}

class EventSizeZero : public StubTest, public ::testing::WithParamInterface<Unsizable> {};

TEST_P(EventSizeZero, IsZero)
{
    EXPECT_EQ(crypto_agile_event_size(GetParam().event.data(), GetParam().header.data()), 0u);
}

const auto good_header = id_event(two_banks);
const auto good_event = event2(6, {{sha1, 20}, {sha256, 32}}, 40);

INSTANTIATE_TEST_SUITE_P(
    Cases, EventSizeZero,
    ::testing::Values(
        Unsizable{"DigestCountDiffersFromBanks", good_header, event2(6, {{sha1, 20}}, 40)},
        Unsizable{"AlgorithmTheHeaderDoesNotList", good_header, event2(6, {{sha1, 20}, {sha384, 48}}, 40)},
        Unsizable{"EmptySlot", good_header, event2(0, {{sha1, 20}, {sha256, 32}}, 0)},
        Unsizable{"HeaderPcrNotZero", with_byte(good_header, 0, 1), good_event},
        Unsizable{"HeaderNotNoAction", with_byte(good_header, 4, 4), good_event},
        Unsizable{"HeaderDigestNotZero", with_byte(good_header, 8 + 19, 1), good_event},
        Unsizable{"HeaderSignatureDiffers", with_byte(good_header, 32 + 14, '4'), good_event},
        Unsizable{"HeaderSignatureWithoutItsNul", with_byte(good_header, 32 + 15, ' '), good_event},
        Unsizable{"NoBanks", id_event({}), event2(6, {}, 4)},
        // The ID event itself: its count is read from its zero digest.
        Unsizable{"TheSpecIdEventItself", good_header, good_header}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EventSize, TypeZeroWithDataIsNoEmptySlot)
{
    const auto event = event2(0, {{sha1, 20}, {sha256, 32}}, 1);
    EXPECT_EQ(crypto_agile_event_size(event.data(), good_header.data()), 12u + 22 + 34 + 4 + 1);
}

} // namespace
