// SPDX-License-Identifier: MIT
// Codec throughput: CRC-16 in bytes per second over 97 bytes (the frame of
// the datagram benchmark's typical packet), 120 (the longest ordinary frame),
// 256 (a long one) and 4096 bytes; byte stuffing over 120 and 4096 bytes; frame
// building and parsing, packet copy and filter application in nanoseconds
// per packet. No sockets.
#include <benchmark/benchmark.h>

#include "bench_packet.h"

#include <libjorvanel/filter.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/util.h>

#include <array>
#include <cstring>
#include <span>

#include "_packet.h"
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// A typical packet, stamped as a sending socket would stamp it.
j_packet* stamped_packet() {
    j_packet* p = typical_packet();
    j_pkt_set_srcid_str(p, "1.1.198.51.100.2.1.2");
    const uint8_t loc[PKT_LOCATION_LEN] = {7};
    j_pkt_set_location(p, loc);
    j_pkt_set_seq(p, 9);
    return p;
}

// The frame of a stamped packet, built by the send path's own frame builder.
size_t build_frame(const j_packet* p, uint8_t* frame) {
    const ssize_t n = jorvanel::_pkt_build_frame(p, std::span<uint8_t>(frame, PKT_MAX_FRAME));
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void BM_Crc16(benchmark::State& state) {
    const auto data = random_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint8_t hi = 0, lo = 0;
        j_util_crc16(data.data(), data.size(), &hi, &lo);
        benchmark::DoNotOptimize(hi);
        benchmark::DoNotOptimize(lo);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(97)->Arg(120)->Arg(256)->Arg(4096);

void BM_Escape(benchmark::State& state) {
    const auto data = random_bytes(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out(2 * data.size() + 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(j_util_escape(out.data(), data.data(), data.size(), out.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Escape)->Arg(120)->Arg(4096);

void BM_Unescape(benchmark::State& state) {
    const auto data = random_bytes(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> framed(2 * data.size() + 2);
    const size_t n = j_util_escape(framed.data(), data.data(), data.size(), framed.size());
    std::vector<uint8_t> out(data.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(j_util_unescape(out.data(), framed.data(), n, out.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Unescape)->Arg(120)->Arg(4096);

void BM_FrameBuild(benchmark::State& state) {
    j_packet* p = stamped_packet();
    std::array<uint8_t, PKT_MAX_FRAME> frame{};
    for (auto _ : state)
        benchmark::DoNotOptimize(build_frame(p, frame.data()));
    j_pkt_free(p);
}
BENCHMARK(BM_FrameBuild);

void BM_FrameParse(benchmark::State& state) {
    j_packet* p = stamped_packet();
    std::array<uint8_t, PKT_MAX_FRAME> frame{};
    const size_t len = build_frame(p, frame.data());
    j_pkt_free(p);
    for (auto _ : state) {
        j_packet* q = j_pkt_alloc();
        benchmark::DoNotOptimize(j_pkt_parse(q, frame.data(), len));
        j_pkt_free(q);
    }
}
BENCHMARK(BM_FrameParse);

void BM_PacketCopy(benchmark::State& state) {
    j_packet* p = stamped_packet();
    for (auto _ : state) {
        j_packet* q = j_pkt_dup(p);
        benchmark::DoNotOptimize(q);
        j_pkt_free(q);
    }
    j_pkt_free(p);
}
BENCHMARK(BM_PacketCopy);

// Typical chains: one ID, an ID wildcard OR a type, and a two-by-two AND merge.
void BM_FilterApply(benchmark::State& state) {
    j_packet* p = stamped_packet();
    const int chain = j_filter_create("bench");
    switch (state.range(0)) {
    case 0:
        j_filter_add_str(chain, "ID AND", "1.1.198.51.100.2.1.2");
        break;
    case 1:
        j_filter_add_str(chain, "ID AND WILDCARD", "1.1.198.51.?.3.*");
        j_filter_add_str(chain, "ACL OR", "gps");
        break;
    default: {
        j_filter_add_str(chain, "ACL AND", "xyz");
        j_filter_add_str(chain, "ACL OR", "abc");
        const int other = j_filter_create("other");
        j_filter_add_str(other, "ID AND NOT WILDCARD", "9.*");
        j_filter_add_str(other, "ACL OR", "gps");
        j_filter_add(chain, FILTER_FCHAIN, j_filter_arg(other));
    }
    }
    state.SetLabel(state.range(0) == 0 ? "id" : state.range(0) == 1 ? "wildcard|type" : "2x2 AND");
    for (auto _ : state)
        benchmark::DoNotOptimize(j_filter_apply(chain, p));
    j_filter_destroy(chain);
    j_pkt_free(p);
}
BENCHMARK(BM_FilterApply)->Arg(0)->Arg(1)->Arg(2);

} // namespace

BENCHMARK_MAIN();
