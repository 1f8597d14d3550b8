// SPDX-License-Identifier: MIT
// jorvanel_send with a 1 MiB file, against the stop-and-wait bound measured
// in the same run: the number of parts times the round trip of a raw
// 120-byte datagram ping-pong. Beside it, the same transfer driven by a
// plain library loop in this process (as bench_frag does, but through the
// same ports and broadcast destinations as the program), so that what the
// program adds (its progress reading, time-out adaptation, process start
// and file read) shows on its own.
//
// The node is a child process that receives with the library on the send
// port and answers on the port below it, and checks every byte. The
// second veth address is removed first, so that every socket has one
// broadcast destination, as on a device with one radio.
#include <libjorvanel/frag.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include <array>
#include <random>
#include <string>

#include "bench_net.h"

namespace {

using namespace jorvanel_bench;

// Unicast ping-pong: ping port to echo port. Broadcast ping-pong: to the
// broadcast echo port and back on the port below it.
constexpr uint16_t PING_PORT = 42200;
constexpr uint16_t ECHO_PORT = 42201;
constexpr uint16_t BROADCAST_ECHO_PORT = 42211;
constexpr uint16_t SEND_PORT = 42204;
constexpr uint16_t ANSWER_PORT = SEND_PORT - 1;
constexpr uint32_t TRANSFER_BYTES = 1u << 20;
constexpr uint32_t PARTS = (TRANSFER_BYTES + FRAG_PART_SIZE - 1) / FRAG_PART_SIZE;
constexpr std::size_t PING_BYTES = 120; // the longest frame a packet gives
constexpr int PINGS = 5000;
constexpr int ROUNDS = 5;
constexpr const char* NODE = "1.1.1.1.0.0.6.1";
constexpr uint16_t SELECT_WAIT_MS = 50;

std::vector<uint8_t> transfer_data() {
    std::mt19937 rng(11);
    std::vector<uint8_t> v(TRANSFER_BYTES);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// jorvanel_send beside this program.
std::string program_path() {
    std::array<char, 4096> self{};
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0)
        die("readlink");
    std::string dir(self.data(), static_cast<std::size_t>(n));
    return dir.substr(0, dir.rfind('/')) + "/jorvanel_send";
}

// The echo side: every datagram goes straight back, to the sender (unicast)
// or, like the node's answers, as a broadcast from a second socket on the
// port below.
[[noreturn]] void echo_child(int ready_fd, bool broadcast) {
    const int in =
        broadcast ? udp_socket(nullptr, BROADCAST_ECHO_PORT) : udp_socket(ADDR_A, ECHO_PORT);
    const int out = broadcast ? udp_socket(nullptr, BROADCAST_ECHO_PORT - 1) : in;
    const sockaddr_in answers = sock_addr(ADDR_BCAST, BROADCAST_ECHO_PORT - 1);
    signal_ready(ready_fd);
    std::array<uint8_t, 2048> buf{};
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const ssize_t n =
            ::recvfrom(in, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n <= 0)
            continue;
        if (broadcast)
            ::sendto(out, buf.data(), static_cast<std::size_t>(n), 0,
                     reinterpret_cast<const sockaddr*>(&answers), sizeof answers);
        else
            ::sendto(in, buf.data(), static_cast<std::size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&peer), len);
    }
}

// The raw ping-pong on the one remaining address: unicast between two
// sockets, or along the program's own path, where every datagram is a
// broadcast from a socket bound to the port it goes to (so each one reaches
// two sockets: the receiver and the sender's own).
class PingPong {
  public:
    explicit PingPong(bool broadcast) {
        int ready[2];
        if (::pipe(ready) < 0)
            die("pipe");
        child_ = ::fork();
        if (child_ == 0)
            echo_child(ready[1], broadcast);
        wait_ready(ready[0]);
        ::close(ready[0]);
        ::close(ready[1]);
        if (broadcast) {
            out_fd_ = udp_socket(nullptr, BROADCAST_ECHO_PORT);
            fd_ = udp_socket(nullptr, BROADCAST_ECHO_PORT - 1);
            dest_ = sock_addr(ADDR_BCAST, BROADCAST_ECHO_PORT);
        } else {
            fd_ = out_fd_ = udp_socket(ADDR_A, PING_PORT);
            dest_ = sock_addr(ADDR_A, ECHO_PORT);
        }
        timeval tv{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    PingPong(const PingPong&) = delete;
    PingPong& operator=(const PingPong&) = delete;
    ~PingPong() {
        if (out_fd_ != fd_)
            ::close(out_fd_);
        ::close(fd_);
        stop_child(child_);
    }

    // Mean round trip of n ping-pongs in seconds; negative on a loss.
    double round_trip(int n) {
        const double t0 = now_s();
        for (int i = 0; i < n; ++i) {
            if (::sendto(out_fd_, out_.data(), out_.size(), 0,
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
    int out_fd_ = -1;
    sockaddr_in dest_{};
    std::array<uint8_t, PING_BYTES> out_{};
    std::array<uint8_t, 2048> in_{};
};

// The node: reports each transfer on the pipe, 'y' when every byte arrived
// intact, 'n' otherwise.
[[noreturn]] void node_child(int report_fd) {
    const std::vector<uint8_t> expected = transfer_data();
    const int in = j_socket_open(0, 0, SEND_PORT);
    const int out = j_socket_open(0, 0, ANSWER_PORT);
    j_socket_set_id_str(in, NODE);
    j_socket_set_id_str(out, NODE);
    j_socket_set_option(in, SOCKET_FRAGMENTATION, 1);
    j_socket_select(in, 0); // bound before the first part comes
    signal_ready(report_fd);
    for (;;) {
        j_packet* p = j_socket_recv(in, out);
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

bool node_got_it(int report_fd) {
    char c = 0;
    return ::read(report_fd, &c, 1) == 1 && c == 'y';
}

// Seconds from starting jorvanel_send to its exit, or negative on failure.
double program_transfer(const std::string& program, const std::string& file, int report_fd) {
    const std::string send_port = std::to_string(SEND_PORT);
    const std::string answer_port = std::to_string(ANSWER_PORT);
    const double t0 = now_s();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), "-q", "-o", send_port.c_str(), "-i",
                answer_port.c_str(), file.c_str(), NODE, static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double elapsed = now_s() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !node_got_it(report_fd))
        return -1;
    return elapsed;
}

// The same transfer from this process through a plain library loop; each
// round under its own node ID, so that the node never takes one for another.
double library_transfer(const std::vector<uint8_t>& data, int round, int report_fd) {
    const uint8_t me[PKT_ID_LEN] = {1, 1, 1, 1, 0, 0, 5, static_cast<uint8_t>(round)};
    uint8_t node[PKT_ID_LEN];
    j_util_decode_dot(node, NODE, PKT_ID_LEN);
    uint8_t type[2];
    j_util_str2acl("fil", type);
    const int in = j_socket_open(0, 0, ANSWER_PORT);
    const int out = j_socket_open(0, 0, SEND_PORT);
    for (int fd : {in, out}) {
        j_socket_set_id(fd, me);
        j_socket_set_option(fd, SOCKET_BLOCKING, 0);
    }
    j_socket_select(in, 0);
    const double t0 = now_s();
    const int ticket =
        j_socket_send_buffer(out, in, data.data(), static_cast<uint32_t>(data.size()), node, type);
    int status = ticket < 0 ? FRAG_ABORTED : FRAG_ACTIVE;
    while (status == FRAG_ACTIVE) {
        j_socket_select(in, SELECT_WAIT_MS);
        if (j_packet* p = j_socket_recv(in, out))
            j_pkt_free(p);
        status = j_socket_get_send_status(ticket);
    }
    const double elapsed = now_s() - t0;
    j_socket_delete_send_context(ticket);
    j_socket_close(out);
    j_socket_close(in);
    if (status != FRAG_FINISHED || !node_got_it(report_fd))
        return -1;
    return elapsed;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_SendProgram(benchmark::State& state) {
    if (std::system("ip addr flush dev vb") != 0) {
        state.SkipWithError("cannot remove the second address");
        return;
    }
    const std::vector<uint8_t> data = transfer_data();
    char file[] = "/tmp/jorvanel-bench-send-XXXXXX";
    const int file_fd = ::mkstemp(file);
    if (file_fd < 0 ||
        ::write(file_fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        die("temporary file");
    ::close(file_fd);
    const std::string program = program_path();
    PingPong ping(false);
    PingPong broadcast_ping(true);

    int report[2];
    if (::pipe(report) < 0)
        die("pipe");
    const pid_t node = ::fork();
    if (node == 0) {
        ::close(report[0]);
        node_child(report[1]);
    }
    ::close(report[1]);
    wait_ready(report[0]);

    // Ping-pong, program and library loop alternate, and each transfer is
    // set against the round trip measured just before it.
    std::vector<double> rtts, broadcast_rtts, program_s, library_s, ratios, path_ratios, to_library;
    bool failed = ping.round_trip(PINGS / 10) < 0 || broadcast_ping.round_trip(PINGS / 10) < 0;
    for (auto _ : state) {
        for (int i = 0; i < ROUNDS && !failed; ++i) {
            const double rtt = ping.round_trip(PINGS);
            const double broadcast_rtt = broadcast_ping.round_trip(PINGS);
            // Which goes first alternates, so that neither always follows
            // the ping-pong.
            double p = 0;
            double l = 0;
            if (i % 2 == 0) {
                p = program_transfer(program, file, report[0]);
                l = library_transfer(data, i, report[0]);
            } else {
                l = library_transfer(data, i, report[0]);
                p = program_transfer(program, file, report[0]);
            }
            failed = rtt < 0 || broadcast_rtt < 0 || p < 0 || l < 0;
            rtts.push_back(rtt);
            broadcast_rtts.push_back(broadcast_rtt);
            path_ratios.push_back(p / (PARTS * broadcast_rtt));
            program_s.push_back(p);
            library_s.push_back(l);
            ratios.push_back(p / (PARTS * rtt));
            to_library.push_back(p / l);
        }
    }
    stop_child(node);
    ::close(report[0]);
    ::unlink(file);
    if (failed) {
        state.SkipWithError("a transfer or a ping-pong failed");
        return;
    }
    const double rtt = median(rtts);
    state.counters["parts"] = PARTS;
    state.counters["rtt_us"] = rtt * 1e6;
    state.counters["send_s"] = median(program_s);
    state.counters["library_s"] = median(library_s);
    state.counters["bound_s"] = PARTS * rtt;
    state.counters["ratio"] = median(ratios);
    state.counters["broadcast_rtt_us"] = median(broadcast_rtts) * 1e6;
    state.counters["path_bound_s"] = PARTS * median(broadcast_rtts);
    state.counters["path_ratio"] = median(path_ratios);
    state.counters["to_library"] = median(to_library);
}
BENCHMARK(BM_SendProgram)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

JORVANEL_NET_BENCHMARK_MAIN();
