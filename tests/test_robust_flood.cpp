// SPDX-License-Identifier: MIT
// A receiving node flooded by several sender processes at once with good
// packets mixed with every kind of malformed or unwelcome datagram. Every
// good packet that reached the receiver's socket must be delivered once and
// intact, and the receiver's heap must not grow with the traffic.
//
// Both sides count: each sender reports what it sent, the receiver what it
// delivered, and the kernel's drop counter of the receiver's socket tells a
// datagram the kernel dropped (none expected: the socket has room for the
// whole flood) from one the library lost.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "robust/robust_wire.h"
#include "tools/net.h"
#include "tools/proc.h"

namespace {

using jorvanel_test::Proc;
using jorvanel_test::program;
using robust::Bad;

constexpr uint16_t PORT = 7100;
constexpr uint16_t ANSWER_PORT = 7101;
constexpr int WAIT_MS = 20000;

struct Sent {
    unsigned long good = 0;
    unsigned long bad = 0;
};

// Starts one sender process: `good` good packets, each followed by
// `bad_per_good` datagrams of the malformed kinds in turn. The child writes
// what the kernel took from it to report_fd.
pid_t start_sender(uint32_t sender, uint32_t good, uint32_t bad_per_good, int kinds,
                   int report_fd) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    robust::Rng rng(sender + 1);
    const robust::Id src = robust::sender_id(sender);
    Sent sent;
    uint8_t seq = 0;
    uint32_t kind = sender;
    auto send = [&](const robust::Bytes& d) {
        return sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
    };
    for (uint32_t i = 0; i < good; ++i) {
        if (send(robust::frame(src, seq++, robust::good_payload(sender, i))))
            ++sent.good;
        for (uint32_t b = 0; b < bad_per_good; ++b) {
            const auto k = static_cast<Bad>(kind++ % static_cast<uint32_t>(kinds));
            if (send(robust::bad_datagram(k, src, seq++, rng)))
                ++sent.bad;
        }
    }
    const ssize_t w = write(report_fd, &sent, sizeof sent);
    _exit(w == sizeof sent ? 0 : 1);
}

std::map<std::string, long> parse_counts(const std::string& out, const std::string& first_key) {
    std::map<std::string, long> values;
    const size_t at = out.rfind(first_key + "=");
    if (at == std::string::npos)
        return values;
    const size_t end = out.find('\n', at);
    std::string line = out.substr(at, end - at);
    size_t pos = 0;
    while (pos < line.size()) {
        const size_t eq = line.find('=', pos);
        const size_t sp = line.find(' ', eq);
        values[line.substr(pos, eq - pos)] = std::stol(line.substr(eq + 1, sp - eq - 1));
        pos = sp == std::string::npos ? line.size() : sp + 1;
    }
    return values;
}

struct FloodCase {
    uint32_t senders;
    uint32_t good_per_sender;
    uint32_t bad_per_good;
    // Also first parts of transfers from ever new node IDs; the receiver then
    // goes on until their time-outs have run before the heap is measured.
    bool forged_partners = false;
};

// Longer than a receiving transfer's inactivity time-out with the default
// settings (10 x (163 + 13) ms).
constexpr int SETTLE_MS = 2500;

void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << c.senders << " senders x " << c.good_per_sender << " good, " << c.bad_per_good
        << " bad per good" << (c.forged_partners ? ", forged partners" : "");
}

class Flood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(Flood, EveryGoodPacketIsDeliveredOnceAndTheHeapStaysFlat) {
    const FloodCase c = GetParam();
    jorvanel_test::use_single_interface();
    const uint32_t warmup = c.senders * c.good_per_sender / 10;
    Proc rx({program("robust_node"), "flood-recv", std::to_string(PORT),
             std::to_string(ANSWER_PORT), std::to_string(warmup), "60",
             std::to_string(c.forged_partners ? SETTLE_MS : 0)});
    ASSERT_TRUE(rx.wait_out("ready", WAIT_MS)) << rx.err();

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::vector<pid_t> children;
    for (uint32_t s = 0; s < c.senders; ++s)
        children.push_back(start_sender(s, c.good_per_sender, c.bad_per_good,
                                        robust::COMMON_BAD_KINDS + (c.forged_partners ? 1 : 0),
                                        pipe_fds[1]));
    close(pipe_fds[1]);
    Sent total;
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        Sent one;
        ASSERT_EQ(read(pipe_fds[0], &one, sizeof one), static_cast<ssize_t>(sizeof one));
        total.good += one.good;
        total.bad += one.bad;
    }
    close(pipe_fds[0]);
    // Queued behind everything the senders sent: the receiver stops there.
    jorvanel_test::udp_send(PORT, robust::end_marker());

    ASSERT_EQ(rx.wait_exit(WAIT_MS), 0) << rx.err();
    const auto got = parse_counts(rx.out(), "delivered");
    ASSERT_FALSE(got.empty()) << rx.out() << rx.err();
    std::printf("flood: senders=%u good_sent=%lu bad_sent=%lu delivered=%ld duplicates=%ld "
                "damaged=%ld kernel_drops=%ld heap_warm=%ld heap_end=%ld rss_warm_kb=%ld "
                "rss_end_kb=%ld\n",
                c.senders, total.good, total.bad, got.at("delivered"), got.at("duplicates"),
                got.at("damaged"), got.at("drops"), got.at("heap_warm"), got.at("heap_end"),
                got.at("rss_warm_kb"), got.at("rss_end_kb"));

    EXPECT_EQ(total.good, c.senders * c.good_per_sender);
    EXPECT_EQ(got.at("ended"), 1) << "the end marker did not arrive";
    EXPECT_EQ(got.at("drops"), 0)
        << "the kernel dropped datagrams; the counts below allow for them";
    // Every good packet that the kernel did not drop was delivered.
    EXPECT_LE(static_cast<unsigned long>(got.at("delivered")), total.good);
    EXPECT_GE(static_cast<unsigned long>(got.at("delivered") + got.at("drops")), total.good);
    EXPECT_EQ(got.at("duplicates"), 0);
    EXPECT_EQ(got.at("damaged"), 0);
    // After the warm-up the library keeps nothing per datagram: the ring and
    // the last-acks list are bounded and every packet is released. A few
    // kilobytes of slack cover the transfers that stray parts start and
    // that time out meanwhile.
    if (got.at("heap_warm") == 0) {
        // An allocator that keeps no count (valgrind's) measures nothing.
        std::printf("flood: heap in use not measured here\n");
        return;
    }
    EXPECT_LE(got.at("heap_end"), got.at("heap_warm") + 16 * 1024);
}

std::string case_name(const ::testing::TestParamInfo<FloodCase>& info) {
    return std::to_string(info.param.senders) + "_senders_" +
           std::to_string(info.param.bad_per_good) + "_bad_per_good";
}

INSTANTIATE_TEST_SUITE_P(Mixes, Flood,
                         ::testing::Values(FloodCase{4, 3000, 1}, FloodCase{8, 1500, 3}),
                         case_name);

// First parts from ever new node IDs each start a receiving transfer; once
// their time-out has given them up, only a few stay listed, so the heap is
// back where it was.
INSTANTIATE_TEST_SUITE_P(ForgedPartners, Flood, ::testing::Values(FloodCase{4, 3000, 1, true}),
                         case_name);

} // namespace
