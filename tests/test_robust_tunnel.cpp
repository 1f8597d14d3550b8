// SPDX-License-Identifier: MIT
// jorvanel_tunnel under misbehaving clients: well-behaved clients relay in
// both directions while further clients keep connecting, sending garbage,
// cut or oversized frames, and dropping their connections abruptly or
// orderly. Every datagram of a well-behaved client must reach the radio side
// once, every radio datagram must reach every well-behaved client once and
// in order, and no well-behaved client may be disconnected.
//
// The test is the radio side (UDP) and all the clients (TCP), driven by one
// poll loop so that both directions and the churn run at the same time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "robust/robust_wire.h"
#include "tools/net.h"
#include "tools/proc.h"
#include "tunnel_frame.h"
#include "tunnel_slots.h"

namespace {

using namespace jorvanel_test;
using Clock = std::chrono::steady_clock;
using jorvanel::tools::FrameDecoder;

constexpr uint16_t TCP_PORT = 7300;
constexpr uint16_t RADIO_IN = 7355;  // the server's receive socket
constexpr uint16_t RADIO_OUT = 7356; // where the server's send socket sends
constexpr int WAIT_MS = 10000;
constexpr auto RUN_LIMIT = std::chrono::seconds(20);
// Pace of the traffic: a radio datagram, and a frame from each good client.
constexpr auto RADIO_EVERY = std::chrono::milliseconds(4);
constexpr auto CLIENT_EVERY = std::chrono::milliseconds(10);
// How long a misbehaving client lives before it goes, if not closed before.
constexpr auto BAD_LIFETIME = std::chrono::milliseconds(60);

// Datagram n of a source: its index and bytes that need escaping.
robust::Bytes datagram(uint32_t source, uint32_t n) {
    robust::Bytes d;
    robust::put_u32(d, source);
    robust::put_u32(d, n);
    const uint8_t specials[] = {0x00, 0xC0, 0xDB, 0x7F};
    for (uint32_t i = 0; i < n % 50; ++i)
        d.push_back(i % 3 == 0 ? specials[(n + i) % 4] : static_cast<uint8_t>(source + n + i));
    return d;
}

// Sources: the radio side is RADIO_SOURCE, good client i is i.
constexpr uint32_t RADIO_SOURCE = 0xFFFF;

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes what the connection takes now; the rest stays queued.
void flush(int fd, robust::Bytes& pending) {
    while (!pending.empty()) {
        const ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        pending.erase(pending.begin(), pending.begin() + n);
    }
}

struct GoodClient {
    Fd fd;
    FrameDecoder decoder{jorvanel::tools::SERVER_FRAME_MAX};
    robust::Bytes pending;
    uint32_t sent = 0;
    uint32_t received = 0; // radio datagrams, in order
    uint32_t out_of_order = 0;
    bool closed = false;
};

// What a misbehaving client does once connected.
enum class Misdeed {
    Garbage,         // bytes without a start byte, then silence
    HalfFrame,       // the start of a frame, then silence
    HalfFrameReset,  // the start of a frame, then a reset
    Oversized,       // a frame longer than the server's frame buffer, then a close
    BadEscape,       // a frame with a bad escape, then a reset
    ConnectAndClose, // nothing at all, an orderly close
    ConnectAndReset, // nothing at all, a reset
    Count,
};

struct BadClient {
    Fd fd;
    Misdeed what;
    Clock::time_point until;
    bool acted = false;
};

Fd start_connect(uint16_t port) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

void misbehave(BadClient& c, robust::Rng& rng) {
    robust::Bytes bytes;
    switch (c.what) {
    case Misdeed::Garbage:
        for (int i = 0; i < 64; ++i)
            bytes.push_back(static_cast<uint8_t>(1 + rng.below(0xBF))); // never 0x00
        break;
    case Misdeed::HalfFrame:
    case Misdeed::HalfFrameReset:
        bytes = {0x00, 0x41, 0x42, 0xDB};
        break;
    case Misdeed::Oversized:
        bytes.assign(jorvanel::tools::SERVER_FRAME_MAX + 100, 0x55);
        bytes.front() = 0x00;
        bytes.back() = 0xC0;
        break;
    case Misdeed::BadEscape:
        bytes = {0x00, 0xDB, 0x41, 0xC0};
        break;
    default:
        break;
    }
    flush(c.fd.get(), bytes);
}

void finish(BadClient& c) {
    if (c.what == Misdeed::HalfFrameReset || c.what == Misdeed::BadEscape ||
        c.what == Misdeed::ConnectAndReset)
        tcp_reset(c.fd);
    else
        c.fd = Fd();
}

// Datagrams the kernel dropped for the UDP socket bound to `port` here.
unsigned long kernel_drops(uint16_t port) {
    std::ifstream udp("/proc/self/net/udp");
    std::string line;
    std::getline(udp, line);
    char want[8];
    std::snprintf(want, sizeof want, ":%04X ", port);
    unsigned long total = 0;
    while (std::getline(udp, line)) {
        if (line.find(want) == std::string::npos || line.find(want) > 30)
            continue;
        total += std::stoul(line.substr(line.find_last_of(' ', line.find_last_not_of(' ')) + 1));
    }
    return total;
}

struct ChurnCase {
    uint32_t good_clients;
    uint32_t frames_per_client;
    uint32_t radio_datagrams;
    uint32_t bad_clients; // misbehaving connections in all
    uint32_t bad_at_once; // at most this many at a time
};

void PrintTo(const ChurnCase& c, std::ostream* os) {
    *os << c.good_clients << " good clients, " << c.bad_clients << " misbehaving";
}

class TunnelChurn : public testing::TestWithParam<ChurnCase> {};

TEST_P(TunnelChurn, WellBehavedClientsKeepRelayingBothWays) {
    const ChurnCase c = GetParam();
    use_single_interface();
    Fd radio_out = udp_bind(RADIO_OUT);
    const int big = 8 << 20;
    setsockopt(radio_out.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    Proc server({program("jorvanel_tunnel"), "-p", std::to_string(TCP_PORT), "-s",
                 std::to_string(RADIO_OUT), "-r", std::to_string(RADIO_IN)});
    ASSERT_TRUE(server.wait_out("Starting poll loop...\n", WAIT_MS)) << server.err();

    std::vector<GoodClient> good(c.good_clients);
    for (uint32_t i = 0; i < c.good_clients; ++i) {
        good[i].fd = tcp_connect(TCP_PORT, WAIT_MS);
        ASSERT_TRUE(good[i].fd);
        ASSERT_TRUE(server.wait_out("Got connection from", WAIT_MS, static_cast<int>(i) + 1));
        set_nonblocking(good[i].fd.get());
    }

    std::vector<std::vector<uint8_t>> arrived(c.good_clients,
                                              std::vector<uint8_t>(c.frames_per_client, 0));
    uint32_t radio_sent = 0, bad_started = 0, to_radio = 0, to_radio_damaged = 0;
    std::vector<BadClient> bad;
    robust::Rng rng(7);
    const auto start = Clock::now();
    auto next_radio = start;
    auto next_client = start;
    auto done = [&] {
        if (to_radio < c.good_clients * c.frames_per_client || bad_started < c.bad_clients)
            return false;
        for (const GoodClient& g : good)
            if (g.received < c.radio_datagrams && !g.closed)
                return false;
        return true;
    };
    while (!done() && Clock::now() - start < RUN_LIMIT) {
        const auto now = Clock::now();
        if (radio_sent < c.radio_datagrams && now >= next_radio) {
            udp_send(RADIO_IN, datagram(RADIO_SOURCE, radio_sent++));
            next_radio += RADIO_EVERY;
        }
        if (now >= next_client) {
            for (uint32_t i = 0; i < c.good_clients; ++i) {
                GoodClient& g = good[i];
                if (g.sent < c.frames_per_client && g.pending.empty()) {
                    g.pending = frame_of(datagram(i, g.sent++));
                    flush(g.fd.get(), g.pending);
                }
            }
            next_client += CLIENT_EVERY;
        }
        // Churn: misbehaving clients come and go.
        while (bad.size() < c.bad_at_once && bad_started < c.bad_clients) {
            BadClient b{start_connect(TCP_PORT),
                        static_cast<Misdeed>(bad_started % static_cast<uint32_t>(Misdeed::Count)),
                        now + BAD_LIFETIME};
            ++bad_started;
            bad.push_back(std::move(b));
        }
        for (auto it = bad.begin(); it != bad.end();) {
            // Once connected (writable), the client does its deed once.
            pollfd p{it->fd.get(), POLLOUT, 0};
            if (!it->acted && poll(&p, 1, 0) > 0 && (p.revents & POLLOUT)) {
                misbehave(*it, rng);
                it->acted = true;
            }
            if (it->until <= now) {
                finish(*it);
                it = bad.erase(it);
            } else {
                ++it;
            }
        }

        std::vector<pollfd> fds{{radio_out.get(), POLLIN, 0}};
        for (GoodClient& g : good)
            fds.push_back(
                {g.fd.get(), static_cast<short>(POLLIN | (g.pending.empty() ? 0 : POLLOUT)), 0});
        poll(fds.data(), fds.size(), 1);
        if (fds[0].revents & POLLIN) {
            while (auto d = udp_recv(radio_out.get(), 0)) {
                if (d->size() < 8) {
                    ++to_radio_damaged;
                    continue;
                }
                const uint32_t src = robust::get_u32(d->data());
                const uint32_t n = robust::get_u32(d->data() + 4);
                if (src >= c.good_clients || n >= c.frames_per_client || *d != datagram(src, n)) {
                    ++to_radio_damaged;
                    continue;
                }
                ++arrived[src][n];
                ++to_radio;
            }
        }
        for (uint32_t i = 0; i < c.good_clients; ++i) {
            GoodClient& g = good[i];
            const short ev = fds[i + 1].revents;
            if (ev & POLLOUT)
                flush(g.fd.get(), g.pending);
            if (!(ev & (POLLIN | POLLHUP | POLLERR)))
                continue;
            uint8_t buf[4096];
            const ssize_t n = recv(g.fd.get(), buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                g.closed = true;
                continue;
            }
            std::span<const uint8_t> rest(buf, n > 0 ? static_cast<size_t>(n) : 0);
            while (!rest.empty()) {
                rest = rest.subspan(g.decoder.feed(rest));
                if (!g.decoder.complete())
                    continue;
                robust::Bytes out(jorvanel::tools::SERVER_DATAGRAM_MAX + 1);
                const auto d = jorvanel::tools::decode_frame(out, g.decoder.frame());
                out.resize(d.length);
                if (d.status == jorvanel::tools::DecodedFrame::Status::Ok &&
                    out == datagram(RADIO_SOURCE, g.received))
                    ++g.received;
                else
                    ++g.out_of_order;
                g.decoder.clear();
            }
        }
    }
    for (BadClient& b : bad)
        finish(b);

    const std::string& out = server.out();
    const unsigned long server_drops = kernel_drops(RADIO_IN);
    std::printf("tunnel: good_clients=%u misbehaving=%u radio_sent=%u client_frames=%u "
                "to_radio=%u damaged=%u refused=%d unclean=%d normal=%d server_kernel_drops=%lu "
                "seconds=%.1f\n",
                c.good_clients, bad_started, radio_sent, c.good_clients * c.frames_per_client,
                to_radio, to_radio_damaged, count_of(out, "No free slot available"),
                count_of(out, "Unclean shutdown"), count_of(out, "Normal shutdown"), server_drops,
                std::chrono::duration<double>(Clock::now() - start).count());

    EXPECT_TRUE(server.running()) << server.err();
    EXPECT_EQ(bad_started, c.bad_clients);
    EXPECT_EQ(server_drops, 0u) << "the kernel dropped radio datagrams at the server";
    EXPECT_EQ(to_radio_damaged, 0u);
    EXPECT_EQ(to_radio, c.good_clients * c.frames_per_client);
    for (uint32_t i = 0; i < c.good_clients; ++i) {
        for (uint32_t n = 0; n < c.frames_per_client; ++n)
            EXPECT_EQ(arrived[i][n], 1) << "client " << i << " datagram " << n;
        EXPECT_FALSE(good[i].closed) << "client " << i << " was disconnected";
        EXPECT_EQ(good[i].received, c.radio_datagrams) << "client " << i;
        EXPECT_EQ(good[i].out_of_order, 0u) << "client " << i;
    }
    // The misbehaving clients met the server's refusals and closes.
    if (c.good_clients == static_cast<uint32_t>(jorvanel::tools::MAX_CLIENTS))
        EXPECT_GT(count_of(out, "No free slot available"), 0);
    else
        EXPECT_GT(count_of(out, "Unclean shutdown"), 0);
}

INSTANTIATE_TEST_SUITE_P(Loads, TunnelChurn,
                         testing::Values(ChurnCase{20, 30, 200, 40, 4},
                                         ChurnCase{15, 30, 200, 40, 4}),
                         [](const auto& info) {
                             return std::to_string(info.param.good_clients) + "_good_" +
                                    std::to_string(info.param.bad_clients) + "_misbehaving";
                         });

// A client that streams bytes as fast as it can must not hold the server: a
// good client keeps relaying both ways, nothing lost and in order. The
// stream starts a frame every 64 KiB and never ends one, so the server both
// drops frames beyond its buffers and skips bytes between frames.
TEST(TunnelFlood, StreamingClientDoesNotHoldUpAGoodOne) {
    constexpr uint32_t DATAGRAMS = 300; // each way
    constexpr auto EVERY = std::chrono::milliseconds(2);
    use_single_interface();
    Fd radio_out = udp_bind(RADIO_OUT);
    const int big = 8 << 20;
    setsockopt(radio_out.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    Proc server({program("jorvanel_tunnel"), "-p", std::to_string(TCP_PORT), "-s",
                 std::to_string(RADIO_OUT), "-r", std::to_string(RADIO_IN)});
    ASSERT_TRUE(server.wait_out("Starting poll loop...\n", WAIT_MS)) << server.err();

    Fd flooder = tcp_connect(TCP_PORT, WAIT_MS);
    ASSERT_TRUE(flooder);
    ASSERT_TRUE(server.wait_out("Got connection from", WAIT_MS, 1));
    GoodClient good;
    good.fd = tcp_connect(TCP_PORT, WAIT_MS);
    ASSERT_TRUE(good.fd);
    ASSERT_TRUE(server.wait_out("Got connection from", WAIT_MS, 2));
    set_nonblocking(good.fd.get());

    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> flooded{0};
    std::thread flood([&] {
        robust::Rng rng(11);
        robust::Bytes block(64 * 1024);
        for (auto& b : block)
            b = static_cast<uint8_t>(1 + rng.below(0xBF)); // neither 0x00 nor 0xC0
        block[0] = 0x00;
        while (!stop) {
            const ssize_t n = send(flooder.get(), block.data(), block.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            flooded += static_cast<unsigned long long>(n);
        }
    });
    // Let the flood fill the connection before the traffic starts.
    const auto flood_start = Clock::now();
    while (flooded < (1u << 20) && Clock::now() - flood_start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    using Ms = std::chrono::duration<double, std::milli>;
    std::vector<Clock::time_point> radio_at(DATAGRAMS), client_at(DATAGRAMS);
    std::vector<double> to_client_ms, to_radio_ms;
    uint32_t radio_sent = 0, client_sent = 0, to_radio = 0, damaged = 0;
    const auto start = Clock::now();
    auto next = start;
    while ((good.received < DATAGRAMS || to_radio < DATAGRAMS) && !good.closed &&
           Clock::now() - start < RUN_LIMIT) {
        const auto now = Clock::now();
        if (now >= next && radio_sent < DATAGRAMS) {
            radio_at[radio_sent] = now;
            udp_send(RADIO_IN, datagram(RADIO_SOURCE, radio_sent++));
            client_at[client_sent] = now;
            robust::Bytes frame = frame_of(datagram(0, client_sent++));
            good.pending.insert(good.pending.end(), frame.begin(), frame.end());
            next += EVERY;
        }
        flush(good.fd.get(), good.pending);
        pollfd fds[] = {{radio_out.get(), POLLIN, 0}, {good.fd.get(), POLLIN, 0}};
        poll(fds, 2, 1);
        while (auto d = udp_recv(radio_out.get(), 0)) {
            if (d->size() >= 8 && *d == datagram(0, to_radio)) {
                to_radio_ms.push_back(Ms(Clock::now() - client_at[to_radio]).count());
                ++to_radio;
            } else {
                ++damaged;
            }
        }
        uint8_t buf[4096];
        const ssize_t n = recv(good.fd.get(), buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            good.closed = true;
            break;
        }
        std::span<const uint8_t> rest(buf, n > 0 ? static_cast<size_t>(n) : 0);
        while (!rest.empty()) {
            rest = rest.subspan(good.decoder.feed(rest));
            if (!good.decoder.complete())
                continue;
            robust::Bytes out(jorvanel::tools::SERVER_DATAGRAM_MAX + 1);
            const auto d = jorvanel::tools::decode_frame(out, good.decoder.frame());
            out.resize(d.length);
            if (good.received < DATAGRAMS && out == datagram(RADIO_SOURCE, good.received)) {
                to_client_ms.push_back(Ms(Clock::now() - radio_at[good.received]).count());
                ++good.received;
            } else {
                ++good.out_of_order;
            }
            good.decoder.clear();
        }
    }
    stop = true;
    shutdown(flooder.get(), SHUT_RDWR);
    flood.join();

    auto worst = [](const std::vector<double>& v) {
        return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
    };
    auto median = [](std::vector<double> v) {
        if (v.empty())
            return 0.0;
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    std::printf("tunnel flood: flooded=%llu bytes, latency to client median %.2f ms worst %.2f "
                "ms, to radio median %.2f ms worst %.2f ms\n",
                flooded.load(), median(to_client_ms), worst(to_client_ms), median(to_radio_ms),
                worst(to_radio_ms));

    EXPECT_TRUE(server.running()) << server.err();
    EXPECT_FALSE(good.closed);
    EXPECT_EQ(good.received, DATAGRAMS);
    EXPECT_EQ(good.out_of_order, 0u);
    EXPECT_EQ(to_radio, DATAGRAMS);
    EXPECT_EQ(damaged, 0u);
    EXPECT_EQ(kernel_drops(RADIO_IN), 0u) << "the kernel dropped radio datagrams at the server";
    EXPECT_GT(flooded.load(), 0u);
}

} // namespace
