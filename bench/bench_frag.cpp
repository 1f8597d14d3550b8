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
constexpr int PINGS = 20000;
constexpr int TRANSFERS = 3;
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

// Mean round trip of PINGS raw ping-pongs, in seconds; negative on a loss.
double raw_round_trip() {
    int ready[2];
    if (::pipe(ready) < 0)
        die("pipe");
    const pid_t child = ::fork();
    if (child == 0)
        echo_child(ready[1]);
    wait_ready(ready[0]);
    const int fd = udp_socket(ADDR_A, PING_PORT);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const sockaddr_in dest = sock_addr(ADDR_B, PING_PORT);
    std::array<uint8_t, PING_BYTES> out{};
    std::array<uint8_t, 2048> in{};
    auto ping = [&] {
        return ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
                        sizeof dest) == static_cast<ssize_t>(out.size()) &&
               ::recv(fd, in.data(), in.size(), 0) == static_cast<ssize_t>(out.size());
    };
    double result = -1;
    for (int i = 0; i < PINGS / 10; ++i) // warm-up
        if (!ping())
            goto done;
    {
        const double t0 = now_s();
        for (int i = 0; i < PINGS; ++i)
            if (!ping())
                goto done;
        result = (now_s() - t0) / PINGS;
    }
done:
    ::close(fd);
    stop_child(child);
    ::close(ready[0]);
    ::close(ready[1]);
    return result;
}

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
    const double rtt_before = raw_round_trip();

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

    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < TRANSFERS; ++i) {
            const double t = one_transfer(s, data, report[0]);
            if (t < 0) {
                state.SkipWithError("transfer failed");
                break;
            }
            times.push_back(t);
        }
    }
    j_socket_close(s);
    stop_child(child);
    ::close(report[0]);
    const double rtt_after = raw_round_trip();
    if (times.empty() || rtt_before < 0 || rtt_after < 0) {
        if (!times.empty())
            state.SkipWithError("ping-pong lost a datagram");
        return;
    }
    std::sort(times.begin(), times.end());
    const double transfer_s = times[times.size() / 2];
    const double rtt = (rtt_before + rtt_after) / 2;
    const double bound_s = PARTS * rtt;
    state.counters["parts"] = PARTS;
    state.counters["rtt_us"] = rtt * 1e6;
    state.counters["transfer_s"] = transfer_s;
    state.counters["bound_s"] = bound_s;
    state.counters["ratio"] = transfer_s / bound_s;
    state.counters["KiB_per_s"] = TRANSFER_BYTES / 1024.0 / transfer_s;
}
BENCHMARK(BM_FragmentedTransfer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

JORVANEL_NET_BENCHMARK_MAIN();
