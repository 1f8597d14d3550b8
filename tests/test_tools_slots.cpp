// SPDX-License-Identifier: MIT
// The tunnel server's client slots and idle check, driven by a made-up
// clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "tunnel_slots.h"

namespace {

using jorvanel::tools::ClientSlots;
using jorvanel::tools::IDLE_LIMIT_MS;
using jorvanel::tools::MAX_CLIENTS;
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

TEST(ClientSlots, TwentyClientsTakeTheLowestFreeSlotsAndTheTwentyFirstIsRefused) {
    ClientSlots slots(0);
    for (int i = 0; i < MAX_CLIENTS; ++i)
        EXPECT_EQ(slots.add(100 + i, 0), i);
    EXPECT_EQ(slots.add(200, 0), -1);
    EXPECT_EQ(slots.count(), MAX_CLIENTS);
    EXPECT_EQ(slots.maxi(), MAX_CLIENTS - 1);

    EXPECT_EQ(slots.release(5), 105);
    EXPECT_FALSE(slots.in_use(5));
    EXPECT_EQ(slots.add(300, 0), 5);
    EXPECT_EQ(slots.fd(5), 300);
}

TEST(ClientSlots, MaxiNeverDecreases) {
    ClientSlots slots(0);
    slots.add(10, 0);
    slots.add(11, 0);
    slots.add(12, 0);
    for (int i = 0; i < 3; ++i)
        slots.release(i);
    EXPECT_EQ(slots.maxi(), 2);
    EXPECT_EQ(slots.add(13, 0), 0);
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
    const int slot = slots.add(42, c.start);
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
    const int slot = slots.add(7, start);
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
    slots.add(1, 0);
    slots.add(2, 0);
    slots.release(0);
    EXPECT_EQ(slots.run_check(13 * HOUR), std::vector<int>{1});
}

} // namespace
