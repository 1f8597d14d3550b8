// SPDX-License-Identifier: MIT
// The tunnel server's client slots and idle check, driven by a made-up
// clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tunnel_slots.h"

namespace {

using jorvanel::tools::address_allowed;
using jorvanel::tools::ClientSlots;
using jorvanel::tools::IDLE_LIMIT_MS;
using jorvanel::tools::MAX_CLIENTS;
using jorvanel::tools::Network;
using jorvanel::tools::parse_network;
using jorvanel::tools::SLOTCHECK_INTERVAL_MS;

// Rows of the test tables print as their name.
template <class Row>
requires requires(const Row& r) {
    r.name;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

constexpr uint32_t HOUR = 3'600'000;
constexpr uint32_t HOST_A = 0xC6336401; // 198.51.100.1
constexpr uint32_t HOST_B = 0xC6336402; // 198.51.100.2

TEST(ClientSlots, TwentyClientsTakeTheLowestFreeSlotsAndTheTwentyFirstIsRefused) {
    ClientSlots slots(0);
    for (int i = 0; i < MAX_CLIENTS; ++i)
        EXPECT_EQ(slots.add(100 + i, HOST_A, 0), i);
    EXPECT_EQ(slots.add(200, HOST_A, 0), -1);
    EXPECT_EQ(slots.count(), MAX_CLIENTS);
    EXPECT_EQ(slots.maxi(), MAX_CLIENTS - 1);

    EXPECT_EQ(slots.release(5), 105);
    EXPECT_FALSE(slots.in_use(5));
    EXPECT_EQ(slots.add(300, HOST_A, 0), 5);
    EXPECT_EQ(slots.fd(5), 300);
}

TEST(ClientSlots, MaxiNeverDecreases) {
    ClientSlots slots(0);
    slots.add(10, HOST_A, 0);
    slots.add(11, HOST_A, 0);
    slots.add(12, HOST_A, 0);
    for (int i = 0; i < 3; ++i)
        slots.release(i);
    EXPECT_EQ(slots.maxi(), 2);
    EXPECT_EQ(slots.add(13, HOST_A, 0), 0);
    EXPECT_EQ(slots.maxi(), 2);
}

// Idle checks run 12 hours after start and every 12 hours after each
// check; a client idle for more than 2 hours at a check is dropped.
struct IdleCase {
    const char* name;
    uint32_t start;     // clock at start (the client connects then)
    uint32_t active_at; // offset of its last activity
    uint32_t check_at;  // offset of the pass that finds the check due
    bool dropped;
};

class IdleCheck : public testing::TestWithParam<IdleCase> {};

TEST_P(IdleCheck, DropsClientsIdleForMoreThanTwoHours) {
    const IdleCase& c = GetParam();
    ClientSlots slots(c.start);
    const int slot = slots.add(42, HOST_A, c.start);
    slots.touch(slot, c.start + c.active_at);
    EXPECT_FALSE(slots.check_due(c.start + SLOTCHECK_INTERVAL_MS));
    ASSERT_TRUE(slots.check_due(c.start + c.check_at));
    const auto idle = slots.run_check(c.start + c.check_at);
    EXPECT_EQ(!idle.empty(), c.dropped);
    EXPECT_EQ(slots.next_slotcheck(), c.start + c.check_at + SLOTCHECK_INTERVAL_MS);
}

INSTANTIATE_TEST_SUITE_P(
    Clock, IdleCheck,
    testing::Values(IdleCase{"active_an_hour_before_the_check", 1000, 11 * HOUR, 12 * HOUR + 1,
                             false},
                    IdleCase{"idle_since_start", 1000, 0, 12 * HOUR + 1, true},
                    IdleCase{"idle_exactly_two_hours_is_kept", 1000, 10 * HOUR + 1,
                             10 * HOUR + 1 + IDLE_LIMIT_MS, false},
                    IdleCase{"idle_a_little_over_two_hours", 1000, 10 * HOUR,
                             10 * HOUR + 1 + IDLE_LIMIT_MS, true},
                    // The same across the wrap of the 32-bit clock.
                    IdleCase{"wrap_active", UINT32_MAX - 5 * HOUR, 11 * HOUR, 12 * HOUR + 1, false},
                    IdleCase{"wrap_idle", UINT32_MAX - 5 * HOUR, 0, 12 * HOUR + 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Active 11 hours after start: kept at the first check (12 h), still
// connected 13 hours after start, dropped at the check 24 hours after start.
TEST(IdleCheck, ClientActiveAtElevenHoursIsDroppedAtTwentyFour) {
    const uint32_t start = 5000;
    ClientSlots slots(start);
    const int slot = slots.add(7, HOST_A, start);
    slots.touch(slot, start + 11 * HOUR);
    const uint32_t first = start + 12 * HOUR + 1;
    ASSERT_TRUE(slots.check_due(first));
    EXPECT_TRUE(slots.run_check(first).empty());
    EXPECT_FALSE(slots.check_due(start + 13 * HOUR));
    EXPECT_FALSE(slots.check_due(first + SLOTCHECK_INTERVAL_MS));
    const uint32_t second = first + SLOTCHECK_INTERVAL_MS + 1;
    ASSERT_TRUE(slots.check_due(second));
    EXPECT_EQ(slots.run_check(second), std::vector<int>{slot});
}

TEST(IdleCheck, FreeSlotsAreNotReported) {
    ClientSlots slots(0);
    slots.add(1, HOST_A, 0);
    slots.add(2, HOST_A, 0);
    slots.release(0);
    EXPECT_EQ(slots.run_check(13 * HOUR), std::vector<int>{1});
}

// The cap per client address counts only that address's connections in
// use: a freed slot gives the address its place back, and other addresses
// still get the free slots.
TEST(ClientSlots, ConnectionsPerAddressAreCapped) {
    ClientSlots slots(0, 2);
    EXPECT_EQ(slots.add(10, HOST_A, 0), 0);
    EXPECT_EQ(slots.add(11, HOST_A, 0), 1);
    EXPECT_EQ(slots.add(12, HOST_A, 0), ClientSlots::ADDRESS_FULL);
    EXPECT_EQ(slots.add(13, HOST_B, 0), 2);
    EXPECT_EQ(slots.count_from(HOST_A), 2);
    EXPECT_EQ(slots.count_from(HOST_B), 1);
    slots.release(0);
    EXPECT_EQ(slots.add(14, HOST_A, 0), 0);
    EXPECT_EQ(slots.add(15, HOST_A, 0), ClientSlots::ADDRESS_FULL);
}

// Activity is what touch() records; a client that only receives keeps the
// time of its connection and expires at the first check past two hours.
TEST(IdleCheck, OnlyTouchedSlotsStayAlive) {
    ClientSlots slots(0);
    const int sender = slots.add(1, HOST_A, 0);
    const int listener = slots.add(2, HOST_B, 0);
    slots.touch(sender, 11 * HOUR);
    EXPECT_EQ(slots.run_check(12 * HOUR + 1), std::vector<int>{listener});
}

struct NetworkCase {
    const char* name;
    const char* text;
    bool valid;
    uint32_t address; // host byte order, host bits cleared
    uint32_t mask;
};

class NetworkText : public testing::TestWithParam<NetworkCase> {};

TEST_P(NetworkText, ParsesOnlyWholeAddressesWithPrefixesUpTo32) {
    const NetworkCase& c = GetParam();
    const auto n = parse_network(c.text);
    ASSERT_EQ(n.has_value(), c.valid);
    if (!c.valid)
        return;
    EXPECT_EQ(n->address, c.address);
    EXPECT_EQ(n->mask, c.mask);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NetworkText,
    testing::Values(NetworkCase{"plain_address", "198.51.100.2", true, HOST_B, 0xFFFFFFFF},
                    NetworkCase{"prefix_24_clears_host_bits", "198.51.100.77/24", true, 0xC6336400,
                                0xFFFFFF00},
                    NetworkCase{"prefix_0_is_everything", "10.1.2.3/0", true, 0, 0},
                    NetworkCase{"prefix_32", "198.51.100.1/32", true, HOST_A, 0xFFFFFFFF},
                    NetworkCase{"prefix_33", "198.51.100.1/33", false, 0, 0},
                    NetworkCase{"empty_prefix", "198.51.100.1/", false, 0, 0},
                    NetworkCase{"signed_prefix", "198.51.100.1/+8", false, 0, 0},
                    NetworkCase{"long_prefix", "198.51.100.1/008", false, 0, 0},
                    NetworkCase{"trailing_text", "198.51.100.1/24x", false, 0, 0},
                    NetworkCase{"short_address", "198.51.100/24", false, 0, 0},
                    NetworkCase{"host_name", "localhost", false, 0, 0},
                    NetworkCase{"empty", "", false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkText, AddressesOutsideEveryNetworkAreRefused) {
    const std::vector<Network> allowed{*parse_network("127.0.0.0/8"),
                                       *parse_network("198.51.100.1")};
    EXPECT_TRUE(address_allowed(allowed, 0x7F000001));
    EXPECT_TRUE(address_allowed(allowed, HOST_A));
    EXPECT_FALSE(address_allowed(allowed, HOST_B));
    EXPECT_TRUE(address_allowed({}, HOST_B)); // no -A: everyone
}

} // namespace
