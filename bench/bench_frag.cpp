// SPDX-License-Identifier: MIT
// Fragmented transfer of 1 MiB between two processes, against the
// stop-and-wait bound measured in the same run: the number of parts times the
// round trip of a raw 120-byte datagram ping-pong between the same two
// addresses.
//
// The receiver is a child process that serves transfers on 198.51.100.2 with
// a blocking j_socket_recv loop; the sender, on 198.51.100.1, starts the
// transfer with j_socket_send_buffer and drives it as an application does:
// j_socket_select on its socket, then j_socket_recv, until the send status is
// no longer active. The child checks every byte it receives.
#include <libjorvanel/frag.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include <array>
#include <random>

#include "bench_net.h"

namespace {

using namespace jorvanel_bench;

constexpr uint16_t PING_PORT = 42101;
constexpr uint16_t XFER_PORT = 42102;
constexpr uint32_t TRANSFER_BYTES = 1u << 20;
constexpr uint32_t PART_BYTES = 45;
constexpr uint32_t PARTS = (TRANSFER_BYTES + PART_BYTES - 1) / PART_BYTES;
constexpr std::size_t PING_BYTES = 120; // the longest frame a packet gives
constexpr int PINGS = 5000;
constexpr int TRANSFERS = 5;
constexpr uint16_t SELECT_WAIT_MS = 200;

const uint8_t ID_A[PKT_ID_LEN] = {1, 1, 198, 51, 100, 1, 0, 1};
const uint8_t ID_B[PKT_ID_LEN] = {1, 1, 198, 51, 100, 2, 0, 2};

std::vector<uint8_t> transfer_data() {
    std::mt19937 rng(7);
    std::vector<uint8_t> v(TRANSFER_BYTES);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// The echo side of the ping-pong: every datagram goes straight back.
[[noreturn]] void echo_child(int ready_fd) {
    const int fd = udp_socket(ADDR_B, PING_PORT);
    signal_ready(ready_fd);
    std::array<uint8_t, 2048> buf{};
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const ssize_t n =
            ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n > 0)
            ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&peer), len);
    }
}

// The raw ping-pong: a child process echoing on 198.51.100.2 and our socket
// on 198.51.100.1.
class PingPong {
  public:
    PingPong() {
        int ready[2];
        if (::pipe(ready) < 0)
            die("pipe");
        child_ = ::fork();
        if (child_ == 0)
            echo_child(ready[1]);
        wait_ready(ready[0]);
        ::close(ready[0]);
        ::close(ready[1]);
        fd_ = udp_socket(ADDR_A, PING_PORT);
        timeval tv{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        dest_ = sock_addr(ADDR_B, PING_PORT);
    }
    PingPong(const PingPong&) = delete;
    PingPong& operator=(const PingPong&) = delete;
    ~PingPong() {
        ::close(fd_);
        stop_child(child_);
    }

    // Mean round trip of n ping-pongs in seconds; negative on a loss.
    double round_trip(int n) {
        const double t0 = now_s();
        for (int i = 0; i < n; ++i) {
            if (::sendto(fd_, out_.data(), out_.size(), 0,
                         reinterpret_cast<const sockaddr*>(&dest_),
                         sizeof dest_) != static_cast<ssize_t>(out_.size()) ||
                ::recv(fd_, in_.data(), in_.size(), 0) != static_cast<ssize_t>(out_.size()))
                return -1;
        }
        return (now_s() - t0) / n;
    }

  private:
    pid_t child_ = -1;
    int fd_ = -1;
    sockaddr_in dest_{};
    std::array<uint8_t, PING_BYTES> out_{};
    std::array<uint8_t, 2048> in_{};
};

// The receiving process: serves transfers and reports each one on the pipe,
// 'y' when every byte arrived intact, 'n' otherwise.
[[noreturn]] void receiver_child(int report_fd) {
    const std::vector<uint8_t> expected = transfer_data();
    const int s = j_socket_open(ip(ADDR_B), ip(ADDR_A), XFER_PORT);
    j_socket_set_id(s, ID_B);
    j_socket_set_option(s, SOCKET_FRAGMENTATION, 1);
    j_socket_select(s, 0); // bound before the first part comes
    signal_ready(report_fd);
    for (;;) {
        j_packet* p = j_socket_recv(s, s);
        if (p == nullptr)
            continue; // a consumed part
        if ((p->j_flags & PKT_MAY_FRAG) != 0) {
            j_acl_tuple* t = j_acl_first(p);
            const bool ok = t != nullptr && t->acl_len == expected.size() &&
                            std::memcmp(t->acl_data, expected.data(), expected.size()) == 0;
            const char c = ok ? 'y' : 'n';
            if (::write(report_fd, &c, 1) != 1)
                std::_Exit(1);
        }
        j_pkt_free(p);
    }
}

// Seconds for one transfer of the data through the sender socket s, or a
// negative value when it did not finish.
double one_transfer(int s, const std::vector<uint8_t>& data, int report_fd) {
    uint8_t type[2] = {};
    j_util_str2acl("dat", type);
    const double t0 = now_s();
    const int ticket =
        j_socket_send_buffer(s, s, data.data(), static_cast<uint32_t>(data.size()), ID_B, type);
    if (ticket < 0)
        return -1;
    int status = FRAG_ACTIVE;
    while ((status = j_socket_get_send_status(ticket)) == FRAG_ACTIVE) {
        j_socket_select(s, SELECT_WAIT_MS);
        // Also when nothing came: the receive call runs the resend timers.
        if (j_packet* p = j_socket_recv(s, s); p != nullptr)
            j_pkt_free(p);
    }
    const double elapsed = now_s() - t0;
    j_socket_delete_send_context(ticket);
    char c = 0;
    if (status != FRAG_FINISHED || ::read(report_fd, &c, 1) != 1 || c != 'y')
        return -1;
    return elapsed;
}

void BM_FragmentedTransfer(benchmark::State& state) {
    const std::vector<uint8_t> data = transfer_data();
    PingPong ping;

    int report[2];
    if (::pipe(report) < 0)
        die("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        receiver_child(report[1]);
    }
    ::close(report[1]);
    wait_ready(report[0]);

    const int s = j_socket_open(ip(ADDR_A), ip(ADDR_B), XFER_PORT);
    j_socket_set_id(s, ID_A);
    j_socket_set_option(s, SOCKET_BLOCKING, 0);
    j_socket_select(s, 0);

    // Ping-pong and transfer alternate, and each transfer is set against the
    // round trip measured just before it, so that both see the same load.
    std::vector<double> times;
    std::vector<double> rtts;
    std::vector<double> ratios;
    bool failed = ping.round_trip(PINGS / 10) < 0; // warm-up
    for (auto _ : state) {
        for (int i = 0; i < TRANSFERS && !failed; ++i) {
            const double rtt = ping.round_trip(PINGS);
            const double t = one_transfer(s, data, report[0]);
            failed = rtt < 0 || t < 0;
            times.push_back(t);
            rtts.push_back(rtt);
            ratios.push_back(t / (PARTS * rtt));
        }
    }
    j_socket_close(s);
    stop_child(child);
    ::close(report[0]);
    if (failed) {
        state.SkipWithError("a transfer or a ping-pong failed");
        return;
    }
    const auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double transfer_s = median(times);
    const double rtt = median(rtts);
    state.counters["parts"] = PARTS;
    state.counters["rtt_us"] = rtt * 1e6;
    state.counters["transfer_s"] = transfer_s;
    state.counters["bound_s"] = PARTS * rtt;
    state.counters["ratio"] = median(ratios);
    state.counters["KiB_per_s"] = TRANSFER_BYTES / 1024.0 / transfer_s;
}
BENCHMARK(BM_FragmentedTransfer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

JORVANEL_NET_BENCHMARK_MAIN();
