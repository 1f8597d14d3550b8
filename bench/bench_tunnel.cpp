// SPDX-License-Identifier: MIT
// Tunnel relay rate and latency: jorvanel_tunnel and jorvanel_tunnel_client
// against a raw relay written here (UDP to TCP and back, one write per
// frame, every descriptor waited on at once), measured in the same run over
// the same topology.
//
// Topology: this process stays in host A (va, 198.51.100.1), where the relay
// server runs; the relay clients run in host B (vb, 198.51.100.2, a second
// namespace joined by the veth pair). Each host then has one interface, so
// each relayed datagram goes out once, to the broadcast address.
//   down: a source in A sends to the server's receive port; the server sends
//         a frame to every client; client i sends the datagram to the
//         broadcast address on port CLIENT_SEND + i, where a sink in B counts.
//   up:   a source in B sends to client i's receive port CLIENT_RECV + i; the
//         client sends a frame to the server, which sends the datagram to the
//         broadcast address on its send port, where a sink in A counts.
// Rates are closed-loop: at most WINDOW datagrams per client are on their
// way at any time, so no buffer overflows and nothing is lost; the figure is
// datagrams delivered per second (with 20 clients, a datagram sent down is
// delivered 20 times). Latency is one datagram at a time; the added latency
// is that minus the latency of a plain datagram from A to B.
#include <libjorvanel/util.h>

#include <array>
#include <fstream>
#include <memory>
#include <sstream>

#include "bench_net.h"

namespace {

using namespace jorvanel_bench;

// Ports of the two relays; each relay has its own set.
struct Ports {
    uint16_t tcp;
    uint16_t server_recv;
    uint16_t server_send;
    uint16_t client_recv; // + client index
    uint16_t client_send; // + client index
};
constexpr Ports BASE_PORTS{42200, 42201, 42202, 42300, 42400};
constexpr Ports TUNNEL_PORTS{42500, 42501, 42502, 42600, 42700};
constexpr uint16_t DIRECT_PORT = 42800;

constexpr std::size_t DATAGRAM_BYTES = 96; // a typical packet's frame
constexpr std::size_t MAX_DATAGRAM = 5000;
constexpr std::size_t MAX_FRAME = 2 * MAX_DATAGRAM + 2;
constexpr int WINDOW = 32;
// Both relays run at once (each idles while the other is measured) and are
// measured in alternating short rounds; the figures are medians over the
// rounds, and the ratio is the median of the ratios of the pairs, so that
// the machine's other load weighs on both alike.
constexpr int RATE_ROUNDS = 8;
constexpr double RATE_SECONDS = 0.15;
constexpr double WARMUP_SECONDS = 0.03;
constexpr useconds_t SETTLE_US = 30000;
constexpr double STALL_SECONDS = 0.25;
constexpr int LATENCY_SAMPLES = 300;

HostB& host_b() {
    static HostB b;
    return b;
}

// ---------------------------------------------------------------- raw relay

// Collects frames from stream bytes (0x00 starts a frame, 0xC0 ends it) and
// hands each complete one to on_frame.
class StreamFrames {
  public:
    template <typename Fn> void feed(const uint8_t* p, std::size_t n, Fn&& on_frame) {
        for (std::size_t i = 0; i < n; ++i) {
            const uint8_t b = p[i];
            if (b == 0x00) {
                len_ = 0;
                buf_[len_++] = b;
                in_frame_ = true;
            } else if (in_frame_) {
                if (len_ == buf_.size()) {
                    in_frame_ = false;
                    continue;
                }
                buf_[len_++] = b;
                if (b == 0xC0) {
                    on_frame(buf_.data(), len_);
                    in_frame_ = false;
                }
            }
        }
    }

  private:
    std::array<uint8_t, MAX_FRAME> buf_{};
    std::size_t len_ = 0;
    bool in_frame_ = false;
};

// One end of the raw relay: a UDP receive socket whose datagrams go as
// frames to every connection, and connections whose frames go out as
// datagrams to the broadcast address.
class RawRelay {
  public:
    RawRelay(uint16_t recv_port, uint16_t send_port)
        : udp_in_(udp_socket(nullptr, recv_port)), udp_out_(udp_socket(nullptr, send_port)),
          dest_(sock_addr(ADDR_BCAST, send_port)) {}

    void add_connection(int fd) {
        conns_.push_back(fd);
        decoders_.push_back(std::make_unique<StreamFrames>());
    }

    // Serves until stopped; listen_fd (or -1) accepts new connections, each
    // reported with one byte on ready_fd.
    [[noreturn]] void serve(int listen_fd, int ready_fd) {
        std::array<uint8_t, MAX_DATAGRAM> dgram{};
        std::array<uint8_t, MAX_FRAME> frame{};
        std::array<uint8_t, 65536> chunk{};
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({udp_in_, POLLIN, 0});
            fds.push_back({listen_fd, POLLIN, 0});
            for (int c : conns_)
                fds.push_back({c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents != 0) {
                for (;;) {
                    const ssize_t n = ::recv(udp_in_, dgram.data(), dgram.size(), MSG_DONTWAIT);
                    if (n < 0)
                        break;
                    const std::size_t len = j_util_escape(
                        frame.data(), dgram.data(), static_cast<std::size_t>(n), frame.size());
                    for (int c : conns_)
                        ::send(c, frame.data(), len, MSG_NOSIGNAL);
                }
            }
            if (listen_fd >= 0 && fds[1].revents != 0) {
                const int c = ::accept(listen_fd, nullptr, nullptr);
                if (c >= 0) {
                    add_connection(c);
                    signal_ready(ready_fd);
                }
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0)
                    continue;
                const ssize_t n = ::recv(fds[i].fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
                if (n <= 0)
                    continue;
                decoders_[i - 2]->feed(
                    chunk.data(), static_cast<std::size_t>(n),
                    [&](const uint8_t* f, std::size_t flen) {
                        const ssize_t d = j_util_unescape(dgram.data(), f, flen, dgram.size());
                        if (d >= 0)
                            ::sendto(udp_out_, dgram.data(), static_cast<std::size_t>(d), 0,
                                     reinterpret_cast<sockaddr*>(&dest_), sizeof dest_);
                    });
            }
        }
    }

  private:
    int udp_in_;
    int udp_out_;
    sockaddr_in dest_;
    std::vector<int> conns_;
    std::vector<std::unique_ptr<StreamFrames>> decoders_;
};

[[noreturn]] void raw_server(const Ports& p, int ready_fd) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = sock_addr("0.0.0.0", p.tcp);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(lfd, 32) < 0)
        die("raw server");
    RawRelay relay(p.server_recv, p.server_send);
    signal_ready(ready_fd);
    relay.serve(lfd, ready_fd);
}

[[noreturn]] void raw_client(const Ports& p, int index, int ready_fd) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = sock_addr(ADDR_A, p.tcp);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        die("raw client connect");
    RawRelay relay(static_cast<uint16_t>(p.client_recv + index),
                   static_cast<uint16_t>(p.client_send + index));
    relay.add_connection(fd);
    signal_ready(ready_fd);
    relay.serve(-1, ready_fd);
}

// ---------------------------------------------------------------- processes

std::string program_dir() {
    std::array<char, 4096> path{};
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    std::string s(path.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    return s.substr(0, s.rfind('/'));
}

std::string temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/jorvanel-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        die("mkdtemp");
    return buf.data();
}

int count_lines(const std::string& file, const std::string& needle) {
    std::ifstream in(file);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        n += line.find(needle) != std::string::npos;
    return n;
}

bool wait_for_lines(const std::string& file, const std::string& needle, int count) {
    const double deadline = now_s() + 10;
    while (now_s() < deadline) {
        if (count_lines(file, needle) >= count)
            return true;
        ::usleep(2000);
    }
    return false;
}

// Starts a program of the build with its standard output in out_file; in
// host B when in_b is set.
pid_t spawn(const std::string& out_file, bool in_b, std::vector<std::string> args) {
    const pid_t pid = ::fork();
    if (pid < 0)
        die("fork");
    if (pid > 0)
        return pid;
    if (in_b)
        host_b().enter_b();
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
}

// A relay of one server and n clients, raw or the programs.
class Relay {
  public:
    Relay(bool programs, int clients) : ports_(programs ? TUNNEL_PORTS : BASE_PORTS) {
        host_b(); // made here, never in a child
        if (programs)
            start_programs(clients);
        else
            start_raw(clients);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay() {
        for (pid_t c : clients_)
            stop_child(c);
        stop_child(server_);
        if (!dir_.empty())
            std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    const Ports& ports() const { return ports_; }
    bool ok() const { return ok_; }

  private:
    void start_raw(int clients) {
        int ready[2];
        if (::pipe(ready) < 0)
            die("pipe");
        server_ = ::fork();
        if (server_ == 0)
            raw_server(ports_, ready[1]);
        ok_ = wait_ready(ready[0]);
        for (int i = 0; i < clients && ok_; ++i) {
            const pid_t c = ::fork();
            if (c == 0) {
                host_b().enter_b();
                raw_client(ports_, i, ready[1]);
            }
            clients_.push_back(c);
            // One byte from the client (connected) and one from the server
            // (accepted).
            ok_ = wait_ready(ready[0]) && wait_ready(ready[0]);
        }
        ::close(ready[0]);
        ::close(ready[1]);
    }

    void start_programs(int clients) {
        dir_ = temp_dir();
        const std::string bin = program_dir();
        const std::string server_out = dir_ + "/server.out";
        server_ =
            spawn(server_out, false,
                  {bin + "/jorvanel_tunnel", "-p", std::to_string(ports_.tcp), "-r",
                   std::to_string(ports_.server_recv), "-s", std::to_string(ports_.server_send)});
        ok_ = wait_for_lines(server_out, "Starting poll loop...", 1);
        for (int i = 0; i < clients && ok_; ++i) {
            const std::string out = dir_ + "/client" + std::to_string(i) + ".out";
            clients_.push_back(
                spawn(out, true,
                      {bin + "/jorvanel_tunnel_client", "-i", ADDR_A, "-p",
                       std::to_string(ports_.tcp), "-r", std::to_string(ports_.client_recv + i),
                       "-s", std::to_string(ports_.client_send + i)}));
            // One at a time: the server listens with a backlog of one.
            ok_ = wait_for_lines(out, "Starting poll loop...", 1) &&
                  wait_for_lines(server_out, "Got connection from", i + 1);
        }
    }

    Ports ports_;
    bool ok_ = false;
    pid_t server_ = -1;
    std::vector<pid_t> clients_;
    std::string dir_;
};

// ---------------------------------------------------------------- measuring

// The benchmark's own radio-side sockets for a relay of n clients.
class Endpoints {
  public:
    Endpoints(const Ports& p, int clients) : clients_(clients) {
        a_src_ = udp_socket(ADDR_A, 0);
        a_sink_ = udp_socket(nullptr, p.server_send);
        set_nonblocking(a_sink_);
        server_in_ = sock_addr(ADDR_A, p.server_recv);
        host_b().in_b([&] {
            b_src_ = udp_socket(ADDR_B, 0);
            for (int i = 0; i < clients; ++i) {
                const int s = udp_socket(nullptr, static_cast<uint16_t>(p.client_send + i));
                set_nonblocking(s);
                b_sinks_.push_back(s);
                client_in_.push_back(sock_addr(ADDR_B, static_cast<uint16_t>(p.client_recv + i)));
            }
            return 0;
        });
        for (std::size_t i = 0; i < dgram_.size(); ++i)
            dgram_[i] = static_cast<uint8_t>(i * 37 + 11); // 0x00, 0xC0 and 0xDB among them
    }
    ~Endpoints() {
        for (int fd : b_sinks_)
            ::close(fd);
        for (int fd : {a_src_, a_sink_, b_src_})
            ::close(fd);
    }

    // Datagrams delivered per second in one direction, closed-loop.
    double rate(bool down, double seconds) {
        const std::vector<int> sinks = down ? b_sinks_ : std::vector<int>{a_sink_};
        const long fanout = down ? clients_ : 1;
        const long window = static_cast<long>(WINDOW) * clients_;
        long outstanding = 0;
        long delivered = 0;
        long counted = 0;
        int next_client = 0;
        const double start = now_s();
        const double measure_from = start + WARMUP_SECONDS;
        const double end = measure_from + seconds;
        double last_progress = start;
        bool measuring = false;
        std::vector<pollfd> pfds;
        for (int s : sinks)
            pfds.push_back({s, POLLIN, 0});
        std::array<uint8_t, MAX_DATAGRAM> buf{};
        for (;;) {
            const double now = now_s();
            if (!measuring && now >= measure_from) {
                measuring = true;
                counted = delivered;
            }
            if (now >= end)
                break;
            while (outstanding + fanout <= window) {
                if (down)
                    send_to(a_src_, server_in_);
                else
                    send_to(b_src_, client_in_[static_cast<std::size_t>(next_client)]);
                next_client = (next_client + 1) % clients_;
                outstanding += fanout;
            }
            if (::poll(pfds.data(), pfds.size(), 1) > 0) {
                for (int s : sinks) {
                    while (::recv(s, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
                        ++delivered;
                        --outstanding;
                        last_progress = now_s();
                    }
                }
            } else if (now_s() - last_progress > STALL_SECONDS) {
                // Something was lost: forget what is on its way.
                outstanding = 0;
                last_progress = now_s();
                ++stalls_;
            }
        }
        const double elapsed = now_s() - measure_from;
        settle();
        return static_cast<double>(delivered - counted) / elapsed;
    }

    // Median seconds for one datagram through the relay (client 0), or from
    // A to B directly with direct set.
    double latency(bool down, bool direct = false) {
        int sink = down ? b_sinks_[0] : a_sink_;
        int direct_sink = -1;
        sockaddr_in direct_dest{};
        if (direct) {
            direct_sink = host_b().in_b([&] { return udp_socket(ADDR_B, DIRECT_PORT); });
            direct_dest = sock_addr(ADDR_B, DIRECT_PORT);
            sink = direct_sink;
        }
        std::vector<double> samples;
        std::array<uint8_t, MAX_DATAGRAM> buf{};
        for (int i = 0; i < LATENCY_SAMPLES; ++i) {
            const double t0 = now_s();
            if (direct)
                send_to(a_src_, direct_dest);
            else if (down)
                send_to(a_src_, server_in_);
            else
                send_to(b_src_, client_in_[0]);
            pollfd p{sink, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) {
                ++stalls_;
                continue;
            }
            ::recv(sink, buf.data(), buf.size(), MSG_DONTWAIT);
            samples.push_back(now_s() - t0);
        }
        if (direct_sink >= 0)
            ::close(direct_sink);
        settle();
        if (samples.empty())
            return -1;
        std::sort(samples.begin(), samples.end());
        return samples[samples.size() / 2];
    }

    int stalls() const { return stalls_; }

  private:
    void send_to(int fd, const sockaddr_in& to) {
        ::sendto(fd, dgram_.data(), dgram_.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }
    // Lets late datagrams arrive and throws them away.
    void settle() {
        ::usleep(SETTLE_US);
        std::array<uint8_t, MAX_DATAGRAM> buf{};
        for (int s : b_sinks_)
            while (::recv(s, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
            }
        while (::recv(a_sink_, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
        }
    }

    int clients_;
    int a_src_ = -1;
    int a_sink_ = -1;
    int b_src_ = -1;
    std::vector<int> b_sinks_;
    sockaddr_in server_in_{};
    std::vector<sockaddr_in> client_in_;
    std::array<uint8_t, DATAGRAM_BYTES> dgram_{};
    int stalls_ = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

void BM_TunnelRate(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    std::vector<double> base[2];
    std::vector<double> tunnel[2];
    std::vector<double> ratio[2];
    int stalls = 0;
    for (auto _ : state) {
        Relay base_relay(false, clients);
        Relay tunnel_relay(true, clients);
        if (!base_relay.ok() || !tunnel_relay.ok()) {
            state.SkipWithError("relay did not start");
            return;
        }
        Endpoints base_ep(base_relay.ports(), clients);
        Endpoints tunnel_ep(tunnel_relay.ports(), clients);
        for (int round = 0; round < RATE_ROUNDS; ++round) {
            for (int down = 0; down < 2; ++down) {
                const double b = base_ep.rate(down != 0, RATE_SECONDS);
                const double t = tunnel_ep.rate(down != 0, RATE_SECONDS);
                base[down].push_back(b);
                tunnel[down].push_back(t);
                ratio[down].push_back(t / b);
            }
        }
        stalls = base_ep.stalls() + tunnel_ep.stalls();
    }
    state.counters["down_dps"] = median(tunnel[1]);
    state.counters["down_base_dps"] = median(base[1]);
    state.counters["down_ratio"] = median(ratio[1]);
    state.counters["up_dps"] = median(tunnel[0]);
    state.counters["up_base_dps"] = median(base[0]);
    state.counters["up_ratio"] = median(ratio[0]);
    state.counters["lost_windows"] = stalls;
    state.counters["load_avg"] = system_load();
}
BENCHMARK(BM_TunnelRate)
    ->Arg(1)
    ->Arg(20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TunnelLatency(benchmark::State& state) {
    double direct = 0;
    double base_down = 0;
    double base_up = 0;
    double down = 0;
    double up = 0;
    for (auto _ : state) {
        {
            Relay relay(false, 1);
            Endpoints ep(relay.ports(), 1);
            direct = ep.latency(true, true);
            base_down = ep.latency(true);
            base_up = ep.latency(false);
        }
        {
            Relay relay(true, 1);
            Endpoints ep(relay.ports(), 1);
            down = ep.latency(true);
            up = ep.latency(false);
        }
    }
    if (direct < 0 || base_down < 0 || base_up < 0 || down < 0 || up < 0) {
        state.SkipWithError("datagrams lost");
        return;
    }
    state.counters["direct_us"] = direct * 1e6;
    state.counters["down_added_us"] = (down - direct) * 1e6;
    state.counters["down_base_added_us"] = (base_down - direct) * 1e6;
    state.counters["up_added_us"] = (up - direct) * 1e6;
    state.counters["up_base_added_us"] = (base_up - direct) * 1e6;
}
BENCHMARK(BM_TunnelLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

JORVANEL_NET_BENCHMARK_MAIN();
