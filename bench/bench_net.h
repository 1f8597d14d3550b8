// SPDX-License-Identifier: MIT
// Helpers shared by the benchmarks that open sockets: plain UDP sockets for
// the baselines, a monotonic clock, child processes and a second network
// namespace ("host B") beside the one the benchmark runs in.
//
// Every such benchmark runs inside the private namespace of
// tests/netns/run-in-netns.sh (va 198.51.100.1, vb 198.51.100.2) and refuses
// to start anywhere else: see JORVANEL_NET_BENCHMARK_MAIN.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "netns_guard.h"

namespace jorvanel_bench {

inline constexpr const char* ADDR_A = "198.51.100.1";
inline constexpr const char* ADDR_B = "198.51.100.2";
inline constexpr const char* ADDR_BCAST = "198.51.100.255";

// Network byte order, as an in_addr holds it.
inline uint32_t ip(const char* text) {
    return inet_addr(text);
}

inline sockaddr_in sock_addr(const char* text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip(text);
    return a;
}

inline double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The one-minute load average of the machine, shown beside the figures: on
// a shared machine it says how much other work ran meanwhile. -1 unknown.
inline double system_load() {
    double load = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = -1;
        std::fclose(f);
    }
    return load;
}

[[noreturn]] inline void die(const char* what) {
    std::perror(what);
    std::_Exit(99);
}

// A UDP socket with address reuse and broadcast allowed, as the library's
// own sockets are, bound to no port: the system picks one on its first send,
// as for a socket the library only sends from.
inline int unbound_udp_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        die("socket");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    return fd;
}

// The same socket bound to addr:port (addr null: all addresses).
inline int udp_socket(const char* addr, uint16_t port) {
    const int fd = unbound_udp_socket();
    sockaddr_in a = sock_addr(addr != nullptr ? addr : "0.0.0.0", port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        die("bind");
    return fd;
}

inline void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes or reads exactly one byte over a pipe: the parent and its children
// use this to say "ready".
inline void signal_ready(int fd) {
    const char c = 'r';
    if (::write(fd, &c, 1) != 1)
        die("write");
}
inline bool wait_ready(int fd) {
    char c = 0;
    return ::read(fd, &c, 1) == 1;
}

// Ends a child process that this benchmark started, by its id.
inline void stop_child(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// A second network namespace, "host B", joined to this one by the veth pair:
// vb is moved into it and keeps 198.51.100.2, while va (198.51.100.1) stays
// here. Datagrams between the two hosts then cross the veth pair as between
// two machines, and each host has exactly one interface besides loopback.
class HostB {
  public:
    HostB() {
        own_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int to_child[2];
        int to_parent[2];
        if (own_ns_ < 0 || ::pipe(to_child) < 0 || ::pipe(to_parent) < 0)
            die("HostB");
        holder_ = ::fork();
        if (holder_ < 0)
            die("fork");
        if (holder_ == 0) {
            // The holder keeps the namespace alive until it is stopped.
            if (::unshare(CLONE_NEWNET) < 0)
                die("unshare");
            signal_ready(to_parent[1]);
            wait_ready(to_child[0]);
            const int rc = std::system("ip link set lo up && "
                                       "ip addr add 198.51.100.2/24 broadcast 198.51.100.255 "
                                       "dev vb && ip link set vb up");
            signal_ready(to_parent[1]);
            if (rc != 0)
                std::_Exit(98);
            for (;;)
                ::pause();
        }
        wait_ready(to_parent[0]);
        const std::string move =
            "ip link set vb netns " + std::to_string(static_cast<long>(holder_));
        if (std::system(move.c_str()) != 0)
            die("ip link set vb netns");
        signal_ready(to_child[1]);
        wait_ready(to_parent[0]);
        const std::string path = "/proc/" + std::to_string(static_cast<long>(holder_)) + "/ns/net";
        b_ns_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (b_ns_ < 0)
            die("open ns");
        for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
            ::close(fd);
    }
    HostB(const HostB&) = delete;
    HostB& operator=(const HostB&) = delete;
    ~HostB() {
        // vb falls back to the first namespace's veth peer only when the pair
        // is destroyed; the whole private namespace goes away with the run.
        stop_child(holder_);
    }

    // Runs fn with this process inside host B, then returns to host A.
    // Sockets created meanwhile stay in host B.
    template <typename Fn> auto in_b(Fn&& fn) {
        enter_b();
        struct Back {
            int ns;
            ~Back() { ::setns(ns, CLONE_NEWNET); }
        } back{own_ns_};
        return fn();
    }
    void enter_b() const {
        if (::setns(b_ns_, CLONE_NEWNET) < 0)
            die("setns");
    }

  private:
    int own_ns_ = -1;
    int b_ns_ = -1;
    pid_t holder_ = -1;
};

} // namespace jorvanel_bench

// main of a benchmark program that opens sockets: it refuses to run outside a
// private network namespace before anything else happens.
#define JORVANEL_NET_BENCHMARK_MAIN()                                                              \
    int main(int argc, char** argv) {                                                              \
        jorvanel_test::require_private_network();                                                  \
        ::benchmark::Initialize(&argc, argv);                                                      \
        if (::benchmark::ReportUnrecognizedArguments(argc, argv))                                  \
            return 1;                                                                              \
        ::benchmark::RunSpecifiedBenchmarks();                                                     \
        ::benchmark::Shutdown();                                                                   \
        return 0;                                                                                  \
    }
