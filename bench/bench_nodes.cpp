// SPDX-License-Identifier: MIT
// How the receive path scales with the number of nodes it hears.
//
// BM_AckedRequests/N: one process forges acknowledged requests from N
// distinct node IDs (1.1.1.1 followed by a 32-bit counter) addressed to a
// receiver that answers them automatically (SOCKET_AUTOACK); the figure is
// answers received per second. Requests go out in bursts of BURST and every
// answer of a burst is read before the next burst, so the rate is the
// receiver's: parse, addressing, the answer, the repeat list.
//
// BM_PlainWhileTransfersActive/N: plain packets per second through a
// receiver with SOCKET_FRAGMENTATION while N receiving transfers, opened by
// first parts from N forged node IDs, are held open (their time-outs have
// not run). Beside it the same loop with no transfers, so the ratio shows
// what the open transfers cost every receive call.
//
// BM_AckedSendBusyPort/R: acknowledged sends to a node that answers at once,
// while another host sends R unrelated packets per second to the port on
// which the answers arrive; the figure is the time of one send.
//
// BM_MemoryPerNode: the heap bytes (mallinfo2) one tracked node costs the
// receiver: a receiving transfer opened by a first part (record, index and
// the first part's data), and an entry of the repeat list of answered
// requests. Measured in this process over 10 000 nodes, through the engine
// and the receive decision without a network.
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>

#include <malloc.h>

#include <array>
#include <cmath>

#include "_frag.h"
#include "_packet.h"
#include "_socket.h"
#include "bench_net.h"
#include "bench_packet.h"

namespace {

using namespace jorvanel_bench;

constexpr uint16_t PORT = 42011;
constexpr int BURST = 16;
constexpr uint8_t RECEIVER_ID[PKT_ID_LEN] = {1, 1, 1, 1, 198, 51, 100, 2};
// A read that waits longer than this means a datagram was lost.
constexpr int LOST_MS = 2000;

// Frame of a request from node `node` (1.1.1.1.<node as four bytes>) with
// acknowledgement sequence `ack_seq`: a reading, CAD naming the receiver,
// CAC asking for an answer, or (fragment) the first part of a transfer.
std::vector<uint8_t> request_frame(uint32_t node, uint8_t ack_seq, bool fragment) {
    j_packet* p = j_pkt_alloc();
    const uint8_t id[PKT_ID_LEN] = {1,
                                    1,
                                    1,
                                    1,
                                    static_cast<uint8_t>(node >> 24),
                                    static_cast<uint8_t>(node >> 16),
                                    static_cast<uint8_t>(node >> 8),
                                    static_cast<uint8_t>(node)};
    j_pkt_set_srcid(p, id);
    j_pkt_set_seq(p, ack_seq);
    p->j_version = PKT_VERSION;
    const uint8_t reading[45] = {21, 5};
    j_acl_add_str(p, "tmp", reading, fragment ? sizeof reading : 2, 0);
    j_acl_add_str(p, "CAD", RECEIVER_ID, sizeof RECEIVER_ID, 0);
    // Request bytes: 0x00 a single packet, 0x02 a part with more to follow.
    const uint8_t cac[2] = {static_cast<uint8_t>(fragment ? 0x02 : 0x00), ack_seq};
    j_acl_add_str(p, "CAC", cac, sizeof cac, 0);
    std::array<uint8_t, 311> buf{};
    const ssize_t n = jorvanel::_pkt_build_frame(p, buf);
    j_pkt_free(p);
    if (n <= 0)
        die("frame");
    return {buf.begin(), buf.begin() + n};
}

// The receiver, in a child process on 198.51.100.2: answers every request
// through its own socket to 198.51.100.1 and frees what it receives, until
// it is stopped.
pid_t start_receiver(int fragmentation, int ready_fd) {
    const pid_t pid = ::fork();
    if (pid < 0)
        die("fork");
    if (pid > 0)
        return pid;
    const int fd = j_socket_open(ip(ADDR_B), ip(ADDR_A), PORT);
    if (fd < 0)
        die("j_socket_open");
    j_socket_set_id(fd, RECEIVER_ID);
    j_socket_set_option(fd, SOCKET_AUTOACK, 1);
    if (fragmentation) {
        j_socket_set_option(fd, SOCKET_FRAGMENTATION, 1);
        // Every forged transfer stays open, beyond the default limit.
        j_socket_set_recv_max_transfers(fd, 1 << 20);
    }
    j_socket_set_option(fd, SOCKET_BLOCKING, 1);
    j_socket_select(fd, 0); // bound before the first request arrives
    signal_ready(ready_fd);
    for (;;)
        j_pkt_free(j_socket_recv(fd, fd));
}

bool read_n(int fd, int n) {
    std::array<uint8_t, 512> buf{};
    for (int i = 0; i < n; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, LOST_MS) != 1)
            return false;
        if (::recv(fd, buf.data(), buf.size(), 0) <= 0)
            return false;
    }
    return true;
}

void send_frame(int fd, const sockaddr_in& to, const std::vector<uint8_t>& f) {
    if (::sendto(fd, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(f.size()))
        die("sendto");
}

void BM_AckedRequests(benchmark::State& state) {
    const auto nodes = static_cast<uint32_t>(state.range(0));
    int pipefd[2];
    if (::pipe(pipefd) < 0)
        die("pipe");
    const pid_t receiver = start_receiver(0, pipefd[1]);
    wait_ready(pipefd[0]);
    // Answers come back to port PORT on 198.51.100.1, where the forger reads.
    const int forger = udp_socket(ADDR_A, PORT);
    const sockaddr_in to = sock_addr(ADDR_B, PORT);

    // Every node asks in turn; the sequence byte changes from one round of
    // all nodes to the next, so no request is a repeat of a recent one.
    constexpr int REQUESTS = 64000;
    // Untimed first: both processes warm (caches, pages, the scheduler's
    // view of them), so the first figure of a run is not the slowest.
    constexpr int WARM_UP = 8000;
    uint32_t next_node = 0;
    uint8_t round = 0;
    auto requests = [&](int count) {
        for (int sent = 0; sent < count; sent += BURST) {
            for (int i = 0; i < BURST; ++i) {
                send_frame(forger, to, request_frame(next_node, round, false));
                if (++next_node == nodes) {
                    next_node = 0;
                    ++round;
                }
            }
            if (!read_n(forger, BURST))
                return false;
        }
        return true;
    };
    double elapsed = 0;
    for (auto _ : state) {
        if (!requests(WARM_UP)) {
            state.SkipWithError("an answer was lost");
            break;
        }
        const double t0 = now_s();
        if (!requests(REQUESTS)) {
            state.SkipWithError("an answer was lost");
            break;
        }
        elapsed = now_s() - t0;
    }
    state.counters["answers_per_s"] = REQUESTS / elapsed;
    stop_child(receiver);
    ::close(forger);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
}
BENCHMARK(BM_AckedRequests)
    ->Arg(1)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PlainWhileTransfersActive(benchmark::State& state) {
    const auto transfers = static_cast<uint32_t>(state.range(0));
    int pipefd[2];
    if (::pipe(pipefd) < 0)
        die("pipe");
    const pid_t receiver = start_receiver(1, pipefd[1]);
    wait_ready(pipefd[0]);
    const int forger = udp_socket(ADDR_A, PORT);
    const sockaddr_in to = sock_addr(ADDR_B, PORT);

    // Open the transfers: each first part is answered.
    const double opening = now_s();
    for (uint32_t node = 0; node < transfers; node += BURST) {
        const uint32_t n = std::min<uint32_t>(BURST, transfers - node);
        for (uint32_t i = 0; i < n; ++i)
            send_frame(forger, to, request_frame(0x10000000u + node + i, 0, true));
        if (!read_n(forger, static_cast<int>(n))) {
            state.SkipWithError("a first part was not answered");
            stop_child(receiver);
            return;
        }
    }
    // Plain packets are not answered: each burst ends with one request whose
    // answer says the receiver has read the whole burst.
    j_packet* plain = typical_packet();
    j_pkt_set_srcid(plain, RECEIVER_ID);
    plain->j_version = PKT_VERSION;
    std::array<uint8_t, 311> buf{};
    const ssize_t plain_len = jorvanel::_pkt_build_frame(plain, buf);
    j_pkt_free(plain);
    const std::vector<uint8_t> plain_frame(buf.begin(), buf.begin() + plain_len);
    // Well within the receiving transfers' time-out (1.76 s with the
    // defaults), so they are all still open while the packets are timed.
    constexpr int PACKETS = 4000;
    // Untimed first, as for the requests: a cold start is not what is measured.
    constexpr int WARM_UP = 1000;
    uint8_t marker = 0;
    auto packets = [&](int count) {
        for (int sent = 0; sent < count; sent += BURST) {
            for (int i = 0; i < BURST - 1; ++i)
                send_frame(forger, to, plain_frame);
            send_frame(forger, to, request_frame(0x20000000u, marker++, false));
            if (!read_n(forger, 1))
                return false;
        }
        return true;
    };
    double elapsed = 0;
    for (auto _ : state) {
        if (!packets(WARM_UP)) {
            state.SkipWithError("the marker was not answered");
            break;
        }
        const double t0 = now_s();
        if (!packets(PACKETS)) {
            state.SkipWithError("the marker was not answered");
            break;
        }
        elapsed = now_s() - t0;
    }
    state.counters["packets_per_s"] = PACKETS / elapsed;
    // From the first first part to the end of the timed packets: below the
    // transfers' time-out, so every transfer was open throughout.
    state.counters["open_to_end_ms"] = (now_s() - opening) * 1e3;
    stop_child(receiver);
    ::close(forger);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
}
BENCHMARK(BM_PlainWhileTransfersActive)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AckedSendBusyPort(benchmark::State& state) {
    constexpr uint16_t BUSY_PORT = 42012;
    const int flood_rate = static_cast<int>(state.range(0));
    int pipefd[2];
    if (::pipe(pipefd) < 0)
        die("pipe");
    // The node, on 198.51.100.2, answers through its socket to 198.51.100.1.
    const pid_t node = ::fork();
    if (node < 0)
        die("fork");
    if (node == 0) {
        const int fd = j_socket_open(ip(ADDR_B), ip(ADDR_A), BUSY_PORT);
        j_socket_set_id(fd, RECEIVER_ID);
        j_socket_set_option(fd, SOCKET_AUTOACK, 1);
        j_socket_set_option(fd, SOCKET_BLOCKING, 1);
        j_socket_select(fd, 0);
        signal_ready(pipefd[1]);
        for (;;)
            j_pkt_free(j_socket_recv(fd, fd));
    }
    wait_ready(pipefd[0]);
    // The other host's traffic: plain packets to the answer port.
    pid_t flooder = -1;
    if (flood_rate > 0) {
        flooder = ::fork();
        if (flooder < 0)
            die("fork");
        if (flooder == 0) {
            const int fd = udp_socket(ADDR_B, 0);
            const sockaddr_in to = sock_addr(ADDR_A, BUSY_PORT);
            const std::vector<uint8_t> frame = request_frame(0x30000000u, 0, false);
            const double gap = 1.0 / flood_rate;
            double next = now_s();
            for (;;) {
                send_frame(fd, to, frame);
                next += gap;
                const double wait = next - now_s();
                if (wait > 0)
                    ::usleep(static_cast<useconds_t>(wait * 1e6));
            }
        }
    }
    // One socket sends the requests and reads the answers.
    const int fd = j_socket_open(ip(ADDR_A), ip(ADDR_B), BUSY_PORT);
    const uint8_t own_id[PKT_ID_LEN] = {1, 1, 1, 1, 198, 51, 100, 1};
    j_socket_set_id(fd, own_id);
    j_socket_select(fd, 0);
    ::usleep(100000); // the flood is under way
    constexpr int SENDS = 40;
    double elapsed = 0;
    int failed = 0;
    for (auto _ : state) {
        const double t0 = now_s();
        for (int i = 0; i < SENDS; ++i) {
            j_packet* p = typical_packet();
            if (j_socket_send_acked(fd, fd, p, RECEIVER_ID) != 1)
                ++failed;
            j_pkt_free(p);
        }
        elapsed = now_s() - t0;
    }
    state.counters["send_ms"] = elapsed / SENDS * 1e3;
    state.counters["failed"] = failed;
    stop_child(flooder);
    stop_child(node);
    j_socket_close(fd);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
}
BENCHMARK(BM_AckedSendBusyPort)
    ->Arg(0)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Bytes allocated, the large blocks that malloc maps apart included.
size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void BM_MemoryPerNode(benchmark::State& state) {
    constexpr uint32_t NODES = 10000;
    // The engine's way out does nothing: only what it keeps is measured.
    const jorvanel::FragIo quiet{
        [] { return uint32_t{1000}; }, [](int, std::span<const uint8_t>) { return 1; },
        [](int, const jorvanel::PartView&) { return 0; }, [](int) { return 10; }};
    const jorvanel::FragIo previous = jorvanel::_frag_set_io(quiet);
    std::vector<std::vector<uint8_t>> firsts;
    std::vector<std::vector<uint8_t>> requests;
    for (uint32_t n = 0; n < NODES; ++n) {
        firsts.push_back(request_frame(0x40000000u + n, 0, true));
        requests.push_back(request_frame(0x50000000u + n, 1, false));
    }
    const jorvanel::RecvLimits unlimited{jorvanel::FRAG_DEFAULT_MAX_SIZE, 1 << 20};
    double per_transfer = 0;
    double per_lastack = 0;
    for (auto _ : state) {
        auto parsed = [](const std::vector<uint8_t>& frame) {
            j_packet* p = j_pkt_alloc();
            if (j_pkt_parse(p, frame.data(), frame.size()) < 0)
                die("parse");
            return p;
        };
        const size_t before_transfers = heap_in_use();
        for (const auto& f : firsts) {
            j_packet* p = parsed(f);
            jorvanel::Actions act;
            jorvanel::_frag_part_arrived(1, jorvanel::_part_view(*p), 1000, unlimited, act);
            act.out.clear();
            j_pkt_free(p);
        }
        per_transfer = static_cast<double>(heap_in_use() - before_transfers) / NODES;
        while (j_frag* f = TAILQ_FIRST(&jorvanel::j_allfrags))
            jorvanel::_frag_release(f);

        j_packetlist lastacks_list = TAILQ_HEAD_INITIALIZER(lastacks_list);
        jorvanel::RepeatList lastacks{lastacks_list};
        jorvanel::DupRing ring;
        const jorvanel::RecvSettings settings{SOCKET_AUTOACK, RECEIVER_ID, true, true};
        const size_t before_lastacks = heap_in_use();
        for (const auto& r : requests) {
            j_packet* p = parsed(r);
            jorvanel::_recv_decide(*p, settings, ring, lastacks, static_cast<int>(NODES));
            j_pkt_free(p);
        }
        per_lastack = static_cast<double>(heap_in_use() - before_lastacks) / NODES;
        jorvanel::_lastacks_clear(lastacks);
    }
    jorvanel::_frag_set_io(previous);
    state.counters["transfer_bytes"] = per_transfer;
    state.counters["lastack_bytes"] = per_lastack;
}
BENCHMARK(BM_MemoryPerNode)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

JORVANEL_NET_BENCHMARK_MAIN();
