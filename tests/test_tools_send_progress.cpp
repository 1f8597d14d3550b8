// SPDX-License-Identifier: MIT
// The progress display of a transfer and the sender's wait for each answer,
// driven with made-up times: what is shown, how often, what it says about
// rate and time left, and how long a part waits before it is sent again.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "send_progress.h"
#include "send_timeout.h"

namespace {

using namespace jorvanel::tools;

TEST(ProgressFormat, BytesRatesAndDurationsReadAsAPersonWouldWriteThem) {
    const std::vector<std::pair<double, std::string>> bytes = {
        {0, "0 B"},          {999, "999 B"},       {999.6, "1.00 kB"},
        {1000, "1.00 kB"},   {12345, "12.3 kB"},   {123456, "123 kB"},
        {999999, "1.00 MB"}, {1048576, "1.05 MB"}, {4.2e9, "4.20 GB"},
    };
    for (const auto& [n, text] : bytes)
        EXPECT_EQ(format_bytes(n), text) << n;
    EXPECT_EQ(format_rate(11200), "11.2 kB/s");

    const std::vector<std::pair<double, std::string>> durations = {
        {0, "0:00"},       {7.4, "0:07"}, {59.6, "1:00"}, {754, "12:34"},
        {3723, "1:02:03"}, {-1, "--:--"}, {1e9, "--:--"},
    };
    for (const auto& [s, text] : durations)
        EXPECT_EQ(format_duration(s), text) << s;
}

TEST(ProgressFormat, PercentReachesHundredOnlyWhenEverythingIsThere) {
    struct Row {
        uint64_t done, total;
        bool complete;
        int percent;
    };
    for (const Row& r : std::vector<Row>{{0, 0, false, 0},
                                         {0, 0, true, 100},
                                         {1, 300000, false, 0},
                                         {299999, 300000, false, 99},
                                         {300000, 300000, false, 100},
                                         {45, 46, false, 97},
                                         {4294967295u, 4294967295u, true, 100}})
        EXPECT_EQ(percent_done(r.done, r.total, r.complete), r.percent)
            << r.done << "/" << r.total << (r.complete ? " complete" : "");
}

TEST(ProgressFormat, SummarySaysBytesTimeRateAndResends) {
    EXPECT_EQ(summary_line("sent", 300000, 26800, 3),
              "sent 300000 bytes in 26.8 s (11.2 kB/s), 3 parts resent");
    EXPECT_EQ(summary_line("sent", 1048576, 95000, 1),
              "sent 1048576 bytes in 1:35 (11.0 kB/s), 1 part resent");
    // An empty transfer over loopback can take no measurable time.
    EXPECT_EQ(summary_line("sent", 0, 0, 0), "sent 0 bytes in 0 ms (0 B/s), 0 parts resent");
    EXPECT_EQ(summary_line("sent", 1000, 2, 0),
              "sent 1000 bytes in 2 ms (500 kB/s), 0 parts resent");
}

// Drives a meter through a transfer: one call of step(i) per part, each
// `part_ms` after the one before, collecting every piece of output.
struct Shown {
    std::vector<std::string> outputs;
    std::string finish;
};

Shown drive(ProgressMeter& meter, uint64_t parts, uint64_t part_ms,
            const std::function<TransferReading(uint64_t)>& reading_after) {
    Shown run;
    uint64_t now = 0;
    for (uint64_t i = 1; i <= parts; ++i) {
        now += part_ms;
        const std::string out = meter.update(now, reading_after(i));
        if (!out.empty())
            run.outputs.push_back(out);
    }
    run.finish = meter.finish(now, reading_after(parts));
    return run;
}

// 300 000 bytes in parts of 45 bytes, 5 ms each: 33 s in all, a 10 % step
// every 3.3 s.
constexpr uint64_t TOTAL = 300000;
constexpr uint64_t PARTS = (TOTAL + 44) / 45;

TransferReading steady(uint64_t parts_acked) {
    TransferReading r;
    r.done = parts_acked * 45 < TOTAL ? parts_acked * 45 : TOTAL;
    r.total = TOTAL;
    r.complete = r.done == TOTAL;
    r.resent = parts_acked / 1000;
    return r;
}

int leading_percent(const std::string& line) {
    return std::stoi(line.substr(0, line.find('%')));
}

TEST(ProgressLines, OneLineAtEveryTenPercentWithRisingPercentages) {
    ProgressMeter meter(ProgressStyle::Lines, 0);
    const Shown run = drive(meter, PARTS, 5, steady);
    ASSERT_EQ(run.outputs.size(), 10u);
    for (size_t i = 0; i < run.outputs.size(); ++i) {
        const std::string& line = run.outputs[i];
        EXPECT_EQ(leading_percent(line), 10 * static_cast<int>(i + 1)) << line;
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\r'), std::string::npos);
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
    }
    EXPECT_EQ(run.outputs.back(), "100% 300000/300000 bytes  9.00 kB/s  0:00 left  6 resent\n");
    // The last line already said everything.
    EXPECT_EQ(run.finish, "");
}

TEST(ProgressLines, AStalledTransferIsStillReportedEveryFiveSeconds) {
    ProgressMeter meter(ProgressStyle::Lines, 0);
    TransferReading r = steady(0);
    r.done = TOTAL / 5; // 20 % at once
    std::vector<std::string> lines;
    for (uint64_t now = 100; now <= 12100; now += 100)
        if (std::string out = meter.update(now, r); !out.empty())
            lines.push_back(out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(leading_percent(lines[0]), 20);
    // The same 20 %, 5 and 10 s later; after a whole window without
    // progress the time left is unknown.
    EXPECT_EQ(lines[1].substr(0, 3), " 20");
    EXPECT_NE(lines[2].find("0 B/s  --:-- left"), std::string::npos) << lines[2];
    // An aborted transfer shows where it stopped only if that is news.
    EXPECT_EQ(meter.finish(12200, r), "");
}

TEST(ProgressLines, AnEmptyTransferShowsOneLineWhenItCompletes) {
    ProgressMeter meter(ProgressStyle::Lines, 0);
    TransferReading r;
    r.resent = 0;
    EXPECT_EQ(meter.update(3, r), "");
    r.complete = true;
    EXPECT_EQ(meter.update(4, r), "100% 0/0 bytes  -- B/s  0:00 left  0 resent\n");
    EXPECT_EQ(meter.finish(4, r), "");
}

TEST(ProgressRedrawn, OneLineRedrawnInPlaceAtMostFiveTimesASecond) {
    ProgressMeter meter(ProgressStyle::Redrawn, 0);
    const Shown run = drive(meter, PARTS, 5, steady);
    // 33.3 s at one redraw per 200 ms.
    EXPECT_GE(run.outputs.size(), 160u);
    EXPECT_LE(run.outputs.size(), 168u);
    int last = -1;
    for (const std::string& out : run.outputs) {
        ASSERT_EQ(out.front(), '\r');
        ASSERT_EQ(out.substr(out.size() - 3), "\x1b[K");
        ASSERT_EQ(out.find('\n'), std::string::npos);
        const int percent = leading_percent(out.substr(1));
        EXPECT_GE(percent, last);
        last = percent;
    }
    // The end: the final state once more, then the line is left behind.
    EXPECT_EQ(run.finish, "\r100% 300000/300000 bytes  9.00 kB/s  0:00 left  6 resent\x1b[K\n");
}

TEST(ProgressRedrawn, ClearingTheLineMakesTheNextUpdateDrawItAgain) {
    ProgressMeter meter(ProgressStyle::Redrawn, 0, "1.1.1.1.0.0.6.1");
    TransferReading r;
    r.total_known = false;
    r.done = 900;
    EXPECT_EQ(meter.clear(), "");
    EXPECT_EQ(meter.update(10, r), "\r1.1.1.1.0.0.6.1: 900 bytes  -- B/s\x1b[K");
    EXPECT_EQ(meter.update(20, r), "");
    EXPECT_EQ(meter.clear(), "\r\x1b[K");
    EXPECT_EQ(meter.update(30, r).substr(0, 5), "\r1.1.");
}

TEST(ProgressQuiet, ShowsNothing) {
    ProgressMeter meter(ProgressStyle::None, 0);
    const Shown run = drive(meter, PARTS, 5, steady);
    EXPECT_TRUE(run.outputs.empty());
    EXPECT_EQ(run.finish, "");
    EXPECT_EQ(meter.clear(), "");
}

TEST(ProgressRate, TimeLeftFollowsTheLastSecondsNotTheAverage) {
    ProgressMeter meter(ProgressStyle::Lines, 0);
    TransferReading r;
    r.total = 200000;
    // 10 kB/s for 10 s ...
    uint64_t now = 0;
    for (; now < 10000; now += 100) {
        r.done = now * 10;
        meter.update(now, r);
    }
    r.done = 100000;
    EXPECT_EQ(meter.text(now, r), " 50% 100000/200000 bytes  10.0 kB/s  0:10 left");
    // ... then 1 kB/s for 6 s: the window has forgotten the fast part.
    for (uint64_t t = 0; t <= 6000; t += 100) {
        r.done = 100000 + t;
        meter.update(now + t, r);
    }
    EXPECT_EQ(meter.text(now + 6000, r), " 53% 106000/200000 bytes  1.00 kB/s  1:34 left");
}

TEST(ProgressReceiving, WithoutALengthOnlyBytesAndRateAndALineEveryFiveSeconds) {
    ProgressMeter meter(ProgressStyle::Lines, 0, "1.1.1.1.0.0.5.1");
    TransferReading r;
    r.total_known = false;
    std::vector<std::string> lines;
    for (uint64_t now = 100; now <= 11000; now += 100) {
        r.done = now * 9;
        if (std::string out = meter.update(now, r); !out.empty())
            lines.push_back(out);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1.1.1.1.0.0.5.1: 45000 bytes  9.00 kB/s\n");
    EXPECT_EQ(lines[1], "1.1.1.1.0.0.5.1: 90000 bytes  9.00 kB/s\n");
}

} // namespace

namespace {

using jorvanel::tools::AckTimeout;

TEST(AckTimeout, WaitsTheConfiguredTimeUntilARoundTripIsKnown) {
    const AckTimeout t(163, 11);
    for (int resends : {0, 1, 10})
        EXPECT_EQ(t.timeout_ms(resends), 163u);
}

TEST(AckTimeout, FollowsAFastLinkDownToTheFloorAndDoublesPerResendUpToTheCeiling) {
    AckTimeout t(163, 11);
    for (int i = 0; i < 50; ++i)
        t.measured(0.2);
    const std::vector<uint32_t> per_resend = {5, 10, 20, 40, 80, 160, 163, 163};
    for (size_t r = 0; r < per_resend.size(); ++r)
        EXPECT_EQ(t.timeout_ms(static_cast<int>(r)), per_resend[r]) << r << " resends";
}

TEST(AckTimeout, TheLastTryWaitsWhatIsLeftSoANodeIsNeverGivenUpSoonerThanByTheLibrary) {
    // Eleven tries of 163 ms: 1793 ms in all, whatever the round trip.
    struct Row {
        double rtt_ms;
        int samples; // 0: never measured
        std::vector<uint32_t> per_try;
    };
    for (const Row& row :
         std::vector<Row>{{0, 0, {163, 163, 163, 163, 163, 163, 163, 163, 163, 163, 163}},
                          {0.2, 50, {5, 10, 20, 40, 80, 160, 163, 163, 163, 163, 826}},
                          {40, 1, {120, 163, 163, 163, 163, 163, 163, 163, 163, 163, 206}}}) {
        AckTimeout t(163, 11);
        for (int i = 0; i < row.samples; ++i)
            t.measured(row.rtt_ms);
        uint32_t total = 0;
        for (int r = 0; r < 11; ++r) {
            EXPECT_EQ(t.timeout_ms(r), row.per_try[static_cast<size_t>(r)])
                << row.rtt_ms << " ms round trip, " << r << " resends";
            total += t.timeout_ms(r);
        }
        EXPECT_EQ(total, 1793u) << row.rtt_ms << " ms round trip";
    }
    // A single try is all the patience there is.
    AckTimeout once(163, 1);
    for (int i = 0; i < 50; ++i)
        once.measured(0.2);
    EXPECT_EQ(once.timeout_ms(0), 163u);
}

TEST(AckTimeout, ASteadyRoundTripGivesALittleMoreThanItself) {
    AckTimeout t(163, 11);
    t.measured(40);
    // One sample: its deviation is taken as half of it.
    EXPECT_EQ(t.timeout_ms(0), 120u);
    for (int i = 0; i < 100; ++i)
        t.measured(40);
    EXPECT_EQ(t.timeout_ms(0), 41u);
    // A slow link never waits longer than configured.
    for (int i = 0; i < 100; ++i)
        t.measured(300);
    EXPECT_EQ(t.timeout_ms(0), 163u);
}

TEST(AckTimeout, APartAnsweredOnlyAfterResendsKeepsTheLongerWaitForTheNext) {
    AckTimeout t(163, 11);
    for (int i = 0; i < 50; ++i)
        t.measured(2);
    const uint32_t base = t.timeout_ms(0);
    t.answered_after_resends(2);
    EXPECT_EQ(t.timeout_ms(0), 4 * base);
    EXPECT_EQ(t.timeout_ms(1), 8 * base);
    // A part answered at its first try tells the round trip again.
    t.measured(2);
    EXPECT_EQ(t.timeout_ms(0), base);
}

} // namespace
