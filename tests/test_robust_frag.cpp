// SPDX-License-Identifier: MIT
// Fragmented transfers through a lossy relay: a sending and a receiving node
// (separate processes using the library) meet only through a relay process
// that drops a deterministic pseudo-random share of the parts on the way in
// and of the acknowledgements on the way back. Every transfer must finish on
// the sending side and arrive once, with exactly the bytes sent, on the
// receiving side.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "robust/robust_wire.h"
#include "tools/net.h"
#include "tools/proc.h"

namespace {

using jorvanel_test::Proc;
using jorvanel_test::program;

// Sender sends on A and hears acknowledgements on B; receiver hears parts on
// C and answers on D; the relay carries A to C and D to B.
constexpr uint16_t PORT_A = 7200;
constexpr uint16_t PORT_B = 7201;
constexpr uint16_t PORT_C = 7202;
constexpr uint16_t PORT_D = 7203;
constexpr const char* RECEIVER_ID = "1.1.1.1.0.0.6.1";
constexpr int WAIT_MS = 30000;
// Time-out per part: short, so that the resends a loss causes take little
// time; the relay is on the same host.
constexpr const char* TIMEOUT_MS = "25";
// How long the receiver goes on after the last delivery, to see a late copy.
constexpr const char* LINGER_MS = "800";
// Longest wait for the receiver once the sender is done: the linger and more.
constexpr int RECEIVER_END_MS = 3000;

// The bytes frag-send makes for transfer `index` (same generator).
std::string expected_hex(uint32_t seed, uint32_t index, uint32_t size) {
    robust::Rng rng(seed * 1000003ULL + index);
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint32_t i = 0; i < size; ++i) {
        const auto b = static_cast<uint8_t>(rng.next());
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t end = out.find('\n', pos);
        const std::string line = out.substr(pos, end - pos);
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

// The receiver's output with each delivery cut to its length and first bytes.
std::string summary(const std::string& out) {
    std::string s;
    for (const std::string& line : lines_starting(out, "")) {
        s += line.size() > 60 ? line.substr(0, 60) + "..." : line;
        s += "\n";
    }
    return s;
}

struct LossCase {
    uint32_t percent;
    uint32_t transfers;
    uint32_t size;
    uint32_t seed;
};

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.percent << "% lost, " << c.transfers << " x " << c.size << " bytes";
}

class LossyRelay : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossyRelay, EveryTransferArrivesOnceWithTheRightBytes) {
    const LossCase c = GetParam();
    jorvanel_test::use_single_interface();
    Proc relay({program("robust_node"), "relay", std::to_string(PORT_A), std::to_string(PORT_C),
                std::to_string(PORT_D), std::to_string(PORT_B), std::to_string(c.percent),
                std::to_string(c.seed)});
    ASSERT_TRUE(relay.wait_out("ready", WAIT_MS)) << relay.err();
    Proc rx({program("robust_node"), "frag-recv", std::to_string(PORT_C), std::to_string(PORT_D),
             RECEIVER_ID, std::to_string(c.transfers), TIMEOUT_MS, LINGER_MS});
    ASSERT_TRUE(rx.wait_out("ready", WAIT_MS)) << rx.err();
    Proc tx({program("robust_node"), "frag-send", std::to_string(PORT_A), std::to_string(PORT_B),
             RECEIVER_ID, std::to_string(c.transfers), std::to_string(c.size),
             std::to_string(c.seed), TIMEOUT_MS});

    ASSERT_EQ(tx.wait_exit(WAIT_MS), 0) << tx.out() << tx.err();
    // The receiver ends by itself once it has every transfer and lingered;
    // one still waiting for a transfer the sender gave up is ended here.
    if (!rx.wait_exit(RECEIVER_END_MS))
        rx.signal(SIGKILL);
    rx.wait_exit(WAIT_MS);
    relay.signal(SIGTERM);
    ASSERT_EQ(relay.wait_exit(WAIT_MS), 0) << relay.err();
    const auto relay_counts = lines_starting(relay.out(), "relay ");
    ASSERT_EQ(relay_counts.size(), 1u) << relay.out();
    const auto sent = lines_starting(tx.out(), "sent ");
    const auto received = lines_starting(rx.out(), "received ");
    std::printf("frag: transfers=%u size=%u %s; %s; %s\n", c.transfers, c.size,
                sent.empty() ? "-" : sent[0].c_str(), received.empty() ? "-" : received[0].c_str(),
                relay_counts[0].c_str());

    EXPECT_NE(tx.out().find("sent finished=" + std::to_string(c.transfers) + " aborted=0"),
              std::string::npos)
        << tx.out();
    const auto delivered = lines_starting(rx.out(), "delivered ");
    ASSERT_EQ(delivered.size(), c.transfers) << tx.out() << summary(rx.out());
    for (uint32_t i = 0; i < c.transfers; ++i)
        EXPECT_TRUE(delivered[i] ==
                    "delivered " + std::to_string(c.size) + " " + expected_hex(c.seed, i, c.size))
            << "transfer " << i << " arrived with other bytes:\n"
            << summary(delivered[i]);
    // The relay really lost something in both directions.
    if (c.percent > 0) {
        EXPECT_EQ(relay_counts[0].find("parts_dropped=0 "), std::string::npos) << relay_counts[0];
        EXPECT_EQ(relay_counts[0].find("acks_dropped=0"), std::string::npos) << relay_counts[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Losses, LossyRelay,
                         ::testing::Values(LossCase{0, 2, 1000, 1}, LossCase{10, 6, 2000, 2},
                                           LossCase{10, 2, 12000, 3}),
                         [](const auto& info) {
                             return std::to_string(info.param.percent) + "_percent_" +
                                    std::to_string(info.param.transfers) + "_x_" +
                                    std::to_string(info.param.size);
                         });

} // namespace
