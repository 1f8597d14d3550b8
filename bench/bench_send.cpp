// SPDX-License-Identifier: MIT
// jorvanel_send with a 1 MiB file, against the stop-and-wait bound measured
// in the same run: the time of as many raw round trips as the transfer has
// parts, along the very path the transfer takes. Beside it, the same
// transfer driven by a plain library loop in this process, so that what the
// program adds (its progress reading, time-out adaptation, process start
// and file read) shows on its own.
//
// The path: the second veth address is removed first, so that every socket
// has one broadcast destination, as on a device with one radio. A part then
// goes from a socket that is not bound to a port (the library binds only the
// sockets it receives on) as a broadcast to the send port, where the node's
// socket takes it; the answer goes the same way back to the port below. The
// raw round trip does exactly that with plain sockets: a 120-byte datagram
// (the frame of a full part) out, a 75-byte one (the frame of its answer)
// back, the same socket options, one destination, a blocking receive on
// each side and nothing else.
//
// The node is a child process that receives with the library on the send
// port and answers on the port below it, and checks every byte. The raw
// near end, the library loop and jorvanel_send each run as a fresh process
// (this program started again, or jorvanel_send), timed from start to exit:
// a new process is placed by the scheduler differently from one forked
// earlier, which alone moves a transfer by a tenth or more on a busy
// machine. Raw round trips, program and library loop alternate in each of
// five rounds; each transfer is set against the raw round trips measured
// just before it, and the medians are reported with the load average.
#include <libjorvanel/frag.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include <sched.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench_net.h"

namespace {

using namespace jorvanel_bench;

// Raw round trips: to the echo port and back on the port below it, along
// the transfer's path. Unicast ones (for comparison only): ping port to
// unicast echo port.
constexpr uint16_t ECHO_PORT = 42211;
constexpr uint16_t PING_PORT = 42200;
constexpr uint16_t UNICAST_ECHO_PORT = 42201;
constexpr uint16_t SEND_PORT = 42204;
constexpr uint16_t ANSWER_PORT = SEND_PORT - 1;
constexpr uint32_t TRANSFER_BYTES = 1u << 20;
constexpr uint32_t PARTS = (TRANSFER_BYTES + FRAG_PART_SIZE - 1) / FRAG_PART_SIZE;
// The frames on the wire: a full part, and the answer to a part.
constexpr std::size_t PART_FRAME_BYTES = 120;
constexpr std::size_t ANSWER_FRAME_BYTES = 75;
constexpr int UNICAST_PINGS = 5000;
constexpr int ROUNDS = 5;
constexpr const char* NODE = "1.1.1.1.0.0.6.1";
constexpr uint16_t SELECT_WAIT_MS = 50;

// JORVANEL_BENCH_PIN=A,B pins the near end of every round trip and transfer
// (raw, library loop, jorvanel_send) to processor A and the far end (echo,
// node) to processor B, so that raw and library ends run where the other
// runs; unset, the scheduler places every process.
struct Pinning {
    int near = -1;
    int far = -1;
};

Pinning pinning_from_environment() {
    Pinning p;
    if (const char* s = std::getenv("JORVANEL_BENCH_PIN"))
        if (std::sscanf(s, "%d,%d", &p.near, &p.far) != 2)
            p = Pinning{};
    return p;
}

const Pinning pinning = pinning_from_environment();

void pin_to(int cpu) {
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) < 0)
        die("sched_setaffinity");
}

std::vector<uint8_t> transfer_data() {
    std::mt19937 rng(11);
    std::vector<uint8_t> v(TRANSFER_BYTES);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// This benchmark's own executable and jorvanel_send beside it.
std::string self_path() {
    std::array<char, 4096> self{};
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0)
        die("readlink");
    return std::string(self.data(), static_cast<std::size_t>(n));
}

std::string program_path() {
    const std::string self = self_path();
    return self.substr(0, self.rfind('/')) + "/jorvanel_send";
}

// The one-minute load average of the machine, from /proc/loadavg.
double load_average() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

// The far end of the raw round trips, a child process. Along the path: a
// part-sized datagram comes in on the echo port, and an answer-sized one
// goes out as a broadcast to the port below from a socket of its own.
// Unicast: every datagram goes straight back to its sender.
[[noreturn]] void echo_child(int ready_fd, bool path) {
    const int in = path ? udp_socket(nullptr, ECHO_PORT) : udp_socket(ADDR_A, UNICAST_ECHO_PORT);
    const int out = path ? unbound_udp_socket() : in;
    const sockaddr_in answers = sock_addr(ADDR_BCAST, ECHO_PORT - 1);
    signal_ready(ready_fd);
    std::array<uint8_t, 2048> buf{};
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const ssize_t n =
            ::recvfrom(in, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n <= 0)
            continue;
        if (path)
            ::sendto(out, buf.data(), ANSWER_FRAME_BYTES, 0,
                     reinterpret_cast<const sockaddr*>(&answers), sizeof answers);
        else
            ::sendto(in, buf.data(), static_cast<std::size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&peer), len);
    }
}

class Echo {
  public:
    explicit Echo(bool path) {
        int ready[2];
        if (::pipe(ready) < 0)
            die("pipe");
        child_ = ::fork();
        if (child_ == 0) {
            pin_to(pinning.far);
            echo_child(ready[1], path);
        }
        wait_ready(ready[0]);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    Echo(const Echo&) = delete;
    Echo& operator=(const Echo&) = delete;
    ~Echo() { stop_child(child_); }

  private:
    pid_t child_ = -1;
};

// The near end: n raw round trips one at a time, each waiting for the
// answer with a blocking receive. Exit status 0, or 1 on a loss.
int raw_round_trips(bool path, int n) {
    const int out = path ? unbound_udp_socket() : udp_socket(ADDR_A, PING_PORT);
    const int in = path ? udp_socket(nullptr, ECHO_PORT - 1) : out;
    const sockaddr_in dest =
        path ? sock_addr(ADDR_BCAST, ECHO_PORT) : sock_addr(ADDR_A, UNICAST_ECHO_PORT);
    const std::size_t back = path ? ANSWER_FRAME_BYTES : PART_FRAME_BYTES;
    timeval tv{1, 0};
    ::setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::array<uint8_t, PART_FRAME_BYTES> part{};
    std::array<uint8_t, 2048> answer{};
    for (int i = 0; i < n; ++i) {
        if (::sendto(out, part.data(), part.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
                     sizeof dest) != static_cast<ssize_t>(part.size()) ||
            ::recv(in, answer.data(), answer.size(), 0) != static_cast<ssize_t>(back))
            return 1;
    }
    return 0;
}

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

// Seconds from starting the command (a fresh process) to its exit with
// status 0, or negative on failure. The raw round trips, the library loop
// and jorvanel_send all run this way, so that each starts as a new process
// and the scheduler treats them alike.
double timed_run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const double t0 = now_s();
    const pid_t pid = ::fork();
    if (pid == 0) {
        pin_to(pinning.near);
        ::execv(argv[0], argv.data());
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double elapsed = now_s() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return elapsed;
}

// The transfer from a plain library loop: the file read, then
// j_socket_send_buffer, j_socket_select and j_socket_recv until the end.
// Each round sends under its own node ID, so that the node never takes one
// for another. Exit status 0 when the transfer finished.
int library_loop(const char* file, int round) {
    std::vector<uint8_t> data(TRANSFER_BYTES);
    std::FILE* f = std::fopen(file, "rb");
    if (f == nullptr || std::fread(data.data(), 1, data.size(), f) != data.size())
        return 1;
    std::fclose(f);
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
    const int ticket =
        j_socket_send_buffer(out, in, data.data(), static_cast<uint32_t>(data.size()), node, type);
    int status = ticket < 0 ? FRAG_ABORTED : FRAG_ACTIVE;
    while (status == FRAG_ACTIVE) {
        j_socket_select(in, SELECT_WAIT_MS);
        if (j_packet* p = j_socket_recv(in, out))
            j_pkt_free(p);
        status = j_socket_get_send_status(ticket);
    }
    j_socket_delete_send_context(ticket);
    j_socket_close(out);
    j_socket_close(in);
    return status == FRAG_FINISHED ? 0 : 1;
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
    const std::string self = self_path();
    const std::string program = program_path();
    const std::string parts = std::to_string(PARTS);
    const std::string pings = std::to_string(UNICAST_PINGS);
    Echo path_echo(true);
    Echo unicast_echo(false);

    int report[2];
    if (::pipe(report) < 0)
        die("pipe");
    const pid_t node = ::fork();
    if (node == 0) {
        ::close(report[0]);
        pin_to(pinning.far);
        node_child(report[1]);
    }
    ::close(report[1]);
    wait_ready(report[0]);

    // Each transfer follows its own bound: as many raw round trips as it
    // has parts, measured just before it. Program and library loop swap
    // places every round, so that neither always runs first.
    std::vector<double> program_s, library_s, bounds, ratios, library_ratios, to_library,
        unicast_rtts, loads;
    bool failed = timed_run({self, "--raw-round-trips", "path", pings}) < 0;
    auto transfer = [&](bool by_program, int round) {
        const double bound = timed_run({self, "--raw-round-trips", "path", parts});
        const double t = by_program
                             ? timed_run({program, "-q", "-o", std::to_string(SEND_PORT), "-i",
                                          std::to_string(ANSWER_PORT), file, NODE})
                             : timed_run({self, "--library-loop", file, std::to_string(round)});
        failed = failed || bound < 0 || t < 0 || !node_got_it(report[0]);
        bounds.push_back(bound);
        (by_program ? program_s : library_s).push_back(t);
        (by_program ? ratios : library_ratios).push_back(t / bound);
        return t;
    };
    for (auto _ : state) {
        for (int i = 0; i < ROUNDS && !failed; ++i) {
            const double u = timed_run({self, "--raw-round-trips", "unicast", pings});
            failed = u < 0;
            unicast_rtts.push_back(u / UNICAST_PINGS);
            const bool program_first = i % 2 == 0;
            const double first = transfer(program_first, i);
            const double second = transfer(!program_first, i);
            to_library.push_back(program_first ? first / second : second / first);
            loads.push_back(load_average());
        }
    }
    stop_child(node);
    ::close(report[0]);
    ::unlink(file);
    if (failed) {
        state.SkipWithError("a transfer or a raw round trip failed");
        return;
    }
    const double bound = median(bounds);
    state.counters["parts"] = PARTS;
    state.counters["send_s"] = median(program_s);
    state.counters["library_s"] = median(library_s);
    state.counters["bound_s"] = bound;
    state.counters["rtt_us"] = bound / PARTS * 1e6;
    state.counters["ratio"] = median(ratios);
    state.counters["library_ratio"] = median(library_ratios);
    state.counters["to_library"] = median(to_library);
    state.counters["unicast_rtt_us"] = median(unicast_rtts) * 1e6;
    state.counters["load_avg"] = median(loads);
}
BENCHMARK(BM_SendProgram)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// The benchmark, or one of the processes it starts: the near end of the
// raw round trips, or the library loop.
int main(int argc, char** argv) {
    jorvanel_test::require_private_network();
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "--raw-round-trips" && argc == 4)
        return raw_round_trips(std::string(argv[2]) == "path", std::atoi(argv[3]));
    if (role == "--library-loop" && argc == 4)
        return library_loop(argv[2], std::atoi(argv[3]));
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
