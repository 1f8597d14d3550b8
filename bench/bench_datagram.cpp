// SPDX-License-Identifier: MIT
// Datagram rate of the library's send and receive loop between two sockets,
// against the same frames sent through plain sendto/recvfrom in the same run.
//
// Both loops send a burst of BURST frames from 198.51.100.1 to 198.51.100.2
// and then receive the burst. The library side uses j_socket_send (stamping
// and framing a typical packet of three tuples every time) and a blocking
// j_socket_recv (reading, checking, parsing and deciding on every datagram,
// handing out a new packet); the raw side sends and reads the bytes of the
// same frame. Rounds of the two alternate, so that both see the same load.
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>

#include <array>

#include "_packet.h"
#include "bench_net.h"
#include "bench_packet.h"

namespace {

using namespace jorvanel_bench;

constexpr uint16_t LIB_PORT = 42001;
constexpr uint16_t RAW_PORT = 42002;
// Frames per burst: well inside a socket's receive buffer, so that none is
// dropped before it is read.
constexpr int BURST = 16;
// Short rounds, many of them, raw and library alternating: the ratio of each
// pair is taken, and the median of those, so that the machine's other load
// weighs on both sides alike.
constexpr int PACKETS_PER_ROUND = 2000;
constexpr int ROUNDS = 60;

struct LibPair {
    int out = -1;
    int in = -1;
    j_packet* pkt = nullptr;
    long packets = 0; // asked of run() in all

    LibPair() {
        out = j_socket_open(ip(ADDR_A), ip(ADDR_B), LIB_PORT);
        in = j_socket_open(ip(ADDR_B), ip(ADDR_A), LIB_PORT);
        if (out < 0 || in < 0)
            die("j_socket_open");
        // Bound before the first frame is sent to it.
        j_socket_select(in, 0);
        pkt = typical_packet();
    }
    ~LibPair() {
        j_pkt_free(pkt);
        j_socket_close(out);
        j_socket_close(in);
    }

    // Seconds for n packets through the library, or a negative value when
    // one got lost. Kept out of line, so that a profile shows its cost per
    // packet (see docs/performance.md).
    [[gnu::noinline]] double run(int n) {
        packets += n;
        const double t0 = now_s();
        for (int done = 0; done < n; done += BURST) {
            for (int i = 0; i < BURST; ++i)
                if (j_socket_send(out, pkt) != 1)
                    return -1;
            for (int i = 0; i < BURST; ++i) {
                j_packet* got = j_socket_recv(in, 0);
                if (got == nullptr)
                    return -1;
                j_pkt_free(got);
            }
        }
        return now_s() - t0;
    }
};

struct RawPair {
    int out = -1;
    int in = -1;
    sockaddr_in dest{};
    std::array<uint8_t, PKT_MAX_FRAME> frame{};
    std::size_t frame_len = 0;
    long packets = 0;

    explicit RawPair(const j_packet* pkt) {
        out = udp_socket(ADDR_A, RAW_PORT);
        in = udp_socket(ADDR_B, RAW_PORT);
        dest = sock_addr(ADDR_B, RAW_PORT);
        const ssize_t n = jorvanel::_pkt_build_frame(pkt, frame);
        if (n <= 0)
            die("frame");
        frame_len = static_cast<std::size_t>(n);
    }
    ~RawPair() {
        ::close(out);
        ::close(in);
    }

    [[gnu::noinline]] double run(int n) {
        packets += n;
        // The receive buffer is as large as the library's.
        std::array<uint8_t, SOCKET_RECV_BUFFER> buf{};
        sockaddr_in peer{};
        const double t0 = now_s();
        for (int done = 0; done < n; done += BURST) {
            for (int i = 0; i < BURST; ++i)
                if (::sendto(out, frame.data(), frame_len, 0, reinterpret_cast<sockaddr*>(&dest),
                             sizeof dest) != static_cast<ssize_t>(frame_len))
                    return -1;
            for (int i = 0; i < BURST; ++i) {
                socklen_t len = sizeof peer;
                if (::recvfrom(in, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                               &len) <= 0)
                    return -1;
            }
        }
        return now_s() - t0;
    }
};

void BM_DatagramLoop(benchmark::State& state) {
    LibPair lib;
    // The raw side sends the frame the library builds for the same packet.
    j_socket_send(lib.out, lib.pkt);
    j_pkt_free(j_socket_recv(lib.in, 0));
    RawPair raw(lib.pkt);
    lib.run(PACKETS_PER_ROUND / 4); // warm-up
    raw.run(PACKETS_PER_ROUND / 4);

    std::vector<double> lib_rates;
    std::vector<double> raw_rates;
    std::vector<double> ratios;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            const double tr = raw.run(PACKETS_PER_ROUND);
            const double tl = lib.run(PACKETS_PER_ROUND);
            if (tr <= 0 || tl <= 0) {
                state.SkipWithError("a datagram was lost");
                return;
            }
            raw_rates.push_back(PACKETS_PER_ROUND / tr);
            lib_rates.push_back(PACKETS_PER_ROUND / tl);
            ratios.push_back(tr / tl);
        }
    }
    // Medians: a round that the machine's other load hit hard does not count.
    const auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["lib_pps"] = median(lib_rates);
    state.counters["raw_pps"] = median(raw_rates);
    state.counters["ratio"] = median(ratios);
    state.counters["frame_bytes"] = static_cast<double>(raw.frame_len);
    state.counters["load_avg"] = system_load();
    state.counters["lib_packets"] = static_cast<double>(lib.packets);
    state.counters["raw_packets"] = static_cast<double>(raw.packets);
}
BENCHMARK(BM_DatagramLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

JORVANEL_NET_BENCHMARK_MAIN();
