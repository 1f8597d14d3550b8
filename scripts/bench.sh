#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds and runs every benchmark and prints one table of the figures, each
# network figure beside the baseline measured in the same run and the ratio
# to it. Takes a few minutes.
#
# Usage: scripts/bench.sh [BUILD_DIR]      (default: build)
#
# The benchmarks that open sockets run inside a private network namespace
# (tests/netns/run-in-netns.sh), which needs root (unshare -n); they refuse
# to run anywhere else. Set BENCH_KEEP=DIR to keep the JSON results in DIR.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
netns=$root/tests/netns/run-in-netns.sh

if [ -n "${BENCH_KEEP:-}" ]; then
    out=$BENCH_KEEP
    mkdir -p "$out"
else
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target \
    bench_codecs bench_db bench_datagram bench_frag bench_tunnel bench_nodes bench_send bench_listen >/dev/null

# run NAME COMMAND...: one benchmark program, its results in $out/NAME.json.
run() {
    name=$1
    shift
    echo "running $name ..." >&2
    if ! "$@" --benchmark_out="$out/$name.json" --benchmark_out_format=json \
        >"$out/$name.log" 2>&1; then
        cat "$out/$name.log" >&2
        echo "bench.sh: $name failed" >&2
        exit 1
    fi
}

# The codecs run for a short while each, five times; the table shows medians.
run codecs "$build/bin/bench_codecs" --benchmark_min_time=0.1 --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
# The datagram loop moves by a few hundredths from one run to the next on a
# shared machine: five runs, the table shows the median of their ratios.
run datagram "$netns" "$build/bin/bench_datagram" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
run frag "$netns" "$build/bin/bench_frag"
run tunnel "$netns" "$build/bin/bench_tunnel"
run nodes "$netns" "$build/bin/bench_nodes"
run send "$netns" "$build/bin/bench_send"
run listen "$netns" "$build/bin/bench_listen"
# The storage benchmarks run inside a throw-away PostgreSQL cluster when the
# server is installed (its figures are skipped otherwise).
if "$root/tests/pg/pg-cluster.sh" run true 2>/dev/null; then
    run db "$root/tests/pg/pg-cluster.sh" run "$build/bin/bench_db"
else
    run db "$build/bin/bench_db"
fi

# The JSON of Google Benchmark has one "key": value per line; a record's
# fields follow its "name".
awk '
function num(k) { return (k in v) ? v[k] : "" }
function row(label, value, base, ratio, target, verdict) {
    printf "%-44s %14s %14s %8s %8s %s\n", label, value, base, ratio, target, verdict
}
function fmt(x, unit) {
    if (x == "") return "-"
    if (unit == "%") return sprintf(x < 0.1 ? "%.4f" : "%.2f", x)
    if (x >= 1000) return sprintf("%.0f", x)
    if (x >= 10) return sprintf("%.1f", x)
    return sprintf("%.3f", x)
}
function check(ratio, target, more) {
    if (ratio == "" || target == "") return ""
    if (more) return (ratio >= target) ? "ok" : "MISSED"
    return (ratio <= target) ? "ok" : "MISSED"
}
function net(label, b, value, base, ratio, target, more) {
    row(label, fmt(num(b SUBSEP value)), fmt(num(b SUBSEP base)), fmt(num(b SUBSEP ratio), "%"),
        (more ? ">= " : "<= ") target, check(num(b SUBSEP ratio), target, more))
}
/"name":/ {
    name = $0
    sub(/^[^:]*: "/, "", name); sub(/",?$/, "", name)
    sub(/\/iterations:[0-9]+/, "", name); sub(/\/real_time/, "", name)
    # Of repeated runs only the median is kept.
    if (name ~ /_(mean|stddev|cv)$/) name = ""
    sub(/_median$/, "", name)
    next
}
name != "" && /^ *"[A-Za-z_]+": [-0-9.e+]+,?$/ {
    key = $1; gsub(/[":]/, "", key)
    val = $2; sub(/,$/, "", val)
    v[name, key] = val + 0
}
END {
    row("figure", "value", "baseline", "ratio", "target", "")
    print "Codecs (MB/s, or ns per packet)"
    row("  CRC-16, 97 B, a typical frame (MB/s)", fmt(num("BM_Crc16/97" SUBSEP "bytes_per_second") / 1e6))
    row("  CRC-16, 120 B (MB/s)", fmt(num("BM_Crc16/120" SUBSEP "bytes_per_second") / 1e6))
    row("  CRC-16, 256 B, the largest frame (MB/s)", fmt(num("BM_Crc16/256" SUBSEP "bytes_per_second") / 1e6))
    row("  CRC-16, 4096 B (MB/s)", fmt(num("BM_Crc16/4096" SUBSEP "bytes_per_second") / 1e6))
    row("  byte stuffing, 120 B (MB/s)", fmt(num("BM_Escape/120" SUBSEP "bytes_per_second") / 1e6))
    row("  byte stuffing, 4096 B (MB/s)", fmt(num("BM_Escape/4096" SUBSEP "bytes_per_second") / 1e6))
    row("  unstuffing, 120 B (MB/s)", fmt(num("BM_Unescape/120" SUBSEP "bytes_per_second") / 1e6))
    row("  unstuffing, 4096 B (MB/s)", fmt(num("BM_Unescape/4096" SUBSEP "bytes_per_second") / 1e6))
    row("  frame build (ns/packet)", fmt(num("BM_FrameBuild" SUBSEP "cpu_time")))
    row("  frame parse (ns/packet)", fmt(num("BM_FrameParse" SUBSEP "cpu_time")))
    row("  packet copy (ns/packet)", fmt(num("BM_PacketCopy" SUBSEP "cpu_time")))
    row("  filter, one ID (ns/packet)", fmt(num("BM_FilterApply/0" SUBSEP "cpu_time")))
    row("  filter, wildcard OR type (ns/packet)", fmt(num("BM_FilterApply/1" SUBSEP "cpu_time")))
    row("  filter, 2x2 AND merge (ns/packet)", fmt(num("BM_FilterApply/2" SUBSEP "cpu_time")))
    print "Datagrams (packets/s; baseline: plain sendto/recvfrom; load " fmt(num("BM_DatagramLoop" SUBSEP "load_avg")) ")"
    net("  send and receive loop", "BM_DatagramLoop", "lib_pps", "raw_pps", "ratio", 0.95, 1)
    print "Fragmented transfer, 1 MiB (s; baseline: parts x raw round trip)"
    net("  transfer time", "BM_FragmentedTransfer", "transfer_s", "bound_s", "ratio", 1.30, 0)
    row("  raw 120-byte round trip (us)", fmt(num("BM_FragmentedTransfer" SUBSEP "rtt_us")))
    print "Tunnel (datagrams/s; baseline: raw relay; load " fmt(num("BM_TunnelRate/1" SUBSEP "load_avg")) ")"
    net("  1 client, server to client", "BM_TunnelRate/1", "down_dps", "down_base_dps", "down_ratio", 0.80, 1)
    net("  1 client, client to server", "BM_TunnelRate/1", "up_dps", "up_base_dps", "up_ratio", 0.80, 1)
    net("  20 clients, server to clients", "BM_TunnelRate/20", "down_dps", "down_base_dps", "down_ratio", 0.80, 1)
    net("  20 clients, clients to server", "BM_TunnelRate/20", "up_dps", "up_base_dps", "up_ratio", 0.80, 1)
    b = "BM_TunnelLatency"
    row("  added latency, server to client (us)", fmt(num(b SUBSEP "down_added_us")),
        fmt(num(b SUBSEP "down_base_added_us")))
    row("  added latency, client to server (us)", fmt(num(b SUBSEP "up_added_us")),
        fmt(num(b SUBSEP "up_base_added_us")))
    row("  plain datagram host A to B (us)", fmt(num(b SUBSEP "direct_us")))
    print "Gateway to an MQTT subscriber (packets/s; baseline: recvfrom + libmosquitto QoS 1)"
    net("  jorvanel_listen -F mqtt://", "BM_ListenMqtt", "gateway_pps", "baseline_pps", "ratio", 0.80, 1)
    row("  latency per packet (us)", fmt(num("BM_ListenMqtt" SUBSEP "gateway_latency_us")),
        fmt(num("BM_ListenMqtt" SUBSEP "baseline_latency_us")))
    row("  added latency per packet (us)", fmt(num("BM_ListenMqtt" SUBSEP "added_latency_us")))
    print "jorvanel_send, 1 MiB (s; baseline: parts x raw round trip on its path; load " fmt(num("BM_SendProgram" SUBSEP "load_avg")) ")"
    net("  program, to the raw bound", "BM_SendProgram", "send_s", "bound_s", "ratio", 1.10, 0)
    net("  plain library loop, to the raw bound", "BM_SendProgram", "library_s", "bound_s", "library_ratio", 1.10, 0)
    row("  program, to the plain library loop", fmt(num("BM_SendProgram" SUBSEP "send_s")),
        fmt(num("BM_SendProgram" SUBSEP "library_s")), fmt(num("BM_SendProgram" SUBSEP "to_library"), "%"))
    row("  raw round trip on the path / unicast (us)", fmt(num("BM_SendProgram" SUBSEP "rtt_us")),
        fmt(num("BM_SendProgram" SUBSEP "unicast_rtt_us")))
    print "Many nodes (per s; baseline: one node, or no open transfer)"
    for (i = 0; i < 3; ++i) {
        n = (i == 0) ? 100 : (i == 1) ? 10000 : 100000
        one = num("BM_AckedRequests/1" SUBSEP "answers_per_s")
        many = num("BM_AckedRequests/" n SUBSEP "answers_per_s")
        r = (one > 0 && many != "") ? many / one : ""
        row("  answered requests, " n " nodes", fmt(many), fmt(one), fmt(r, "%"),
            ">= 0.8", check(r, 0.8, 1))
    }
    for (i = 0; i < 2; ++i) {
        n = (i == 0) ? 1000 : 10000
        none = num("BM_PlainWhileTransfersActive/0" SUBSEP "packets_per_s")
        busy = num("BM_PlainWhileTransfersActive/" n SUBSEP "packets_per_s")
        r = (none > 0 && busy != "") ? busy / none : ""
        row("  plain packets, " n " open transfers", fmt(busy), fmt(none), fmt(r, "%"),
            ">= 0.8", check(r, 0.8, 1))
    }
    row("  bytes per open transfer / answered request", fmt(num("BM_MemoryPerNode" SUBSEP "transfer_bytes")),
        fmt(num("BM_MemoryPerNode" SUBSEP "lastack_bytes")))
    # An acknowledged send on a port that also gets 1 000 unrelated packets a
    # second must take about one round trip: well below the 2 ms pause that
    # the wait once made after every datagram it read.
    quiet = num("BM_AckedSendBusyPort/0" SUBSEP "send_ms")
    busy = num("BM_AckedSendBusyPort/1000" SUBSEP "send_ms")
    row("  acknowledged send, busy answer port (ms)", fmt(busy), fmt(quiet), "", "< 2",
        busy == "" ? "" : (busy < 2 ? "ok" : "MISSED"))
    print "Storage, 10 000 packets (packets/s)"
    row("  CSV adds", fmt(num("BM_Add/csv" SUBSEP "items_per_second")))
    row("  in-memory adds", fmt(num("BM_Add/dummy" SUBSEP "items_per_second")))
    row("  SQLite adds", fmt(num("BM_Add/sqlite" SUBSEP "items_per_second")))
    row("  in-memory queries", fmt(num("BM_QueryDummy" SUBSEP "items_per_second")))
    row("  SQLite queries", fmt(num("BM_QuerySqlite" SUBSEP "items_per_second")))
    print "Filtered query, one source ID of 1 000 (ms; baseline: chain applied in memory)"
    split("sqlite pgsql", backends, " ")
    for (i = 1; i <= 2; ++i) {
        b = "BM_Filtered/" backends[i]
        row("  " backends[i] ", first packet (" fmt(num(b SUBSEP "packets")) " stored)",
            fmt(num(b SUBSEP "first_ms")), fmt(num(b SUBSEP "base_first_ms")), "", "< 10",
            num(b SUBSEP "first_ms") == "" ? "" : (num(b SUBSEP "first_ms") < 10 ? "ok" : "MISSED"))
        row("  " backends[i] ", whole result", fmt(num(b SUBSEP "all_ms")),
            fmt(num(b SUBSEP "base_all_ms")), fmt(num(b SUBSEP "speedup")), ">= 100",
            check(num(b SUBSEP "speedup"), 100, 1))
    }
    print "Many writers, one store (adds/s; lost must be 0)"
    for (i = 1; i <= 2; ++i)
        for (n = 1; n <= 16; n *= 4) {
            b = "BM_Writers/" backends[i] "/" n
            row("  " backends[i] ", " n " writers (lost " sprintf("%d", num(b SUBSEP "lost")) ")",
                fmt(num(b SUBSEP "adds_per_s")))
        }
}' "$out"/codecs.json "$out"/datagram.json "$out"/frag.json "$out"/tunnel.json "$out"/nodes.json "$out"/send.json "$out"/listen.json "$out"/db.json
