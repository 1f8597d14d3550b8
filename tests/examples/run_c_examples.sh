#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the C examples as a user would: packet_demo and filter_text alone,
# acked_call_c against jorvanel_simnode (answered, and status 2 for a node
# that is not there), send_file to jorvanel_listen keeping files, and
# store_receive fed by the call tool. Inside a private network namespace
# (run-in-netns.sh) only.
set -eu
build=$1
[ -n "${JORVANEL_PRIVATE_NETNS:-}" ] || { echo "not inside a private network namespace"; exit 1; }
bin=$build/bin
work=$(mktemp -d)
pids=
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
# wait_for FILE TEXT: up to thirty seconds for TEXT to show in FILE (the
# sanitizer build on a loaded machine may take seconds to start a program).
wait_for() {
    for _ in $(seq 300); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "no '$2' in $1"
}
# wait_bound PORT: up to thirty seconds for a UDP socket bound to PORT, so
# that nothing is sent before the program that should take it listens.
wait_bound() {
    for _ in $(seq 300); do
        [ -n "$(ss -Hlun "sport = :$1")" ] && return 0
        sleep 0.1
    done
    fail "nothing bound to UDP port $1"
}
# stop SIGNAL PID NAME: ends a program of ours and waits for it, thirty
# seconds at most. The signal goes to that process alone: under the leak
# checker a signal to the whole process group could also reach the thread
# it starts at the exit, which then never finishes.
stop() {
    kill "-$1" "$2" 2>/dev/null || true
    for _ in $(seq 300); do
        kill -0 "$2" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$2" 2>/dev/null; then
        kill -KILL "$2" 2>/dev/null || true
        fail "$3 did not end within thirty seconds of SIG$1"
    fi
    wait "$2" 2>/dev/null || true
    pids=$(echo "$pids" | sed "s/ $2\b//")
}

"$bin/packet_demo" >"$work/demo.out" || fail "packet_demo ended with $?"

"$bin/filter_text" >"$work/filter.out"
grep -q "^1.1.1.1.0.0.0.7 tmp: matches$" "$work/filter.out" || fail "filter_text: tmp from 7"
grep -q "^1.1.1.1.0.0.0.9 tmp: does not match$" "$work/filter.out" || fail "filter_text: tmp from 9"
grep -q "^1.1.1.1.0.0.0.7 hum: does not match$" "$work/filter.out" || fail "filter_text: hum"
status=0
"$bin/filter_text" "no colon" 2>/dev/null || status=$?
[ "$status" -eq 2 ] || fail "filter_text with a bad condition ended with $status, not 2"

# An acknowledged call, answered by a simulated node.
"$bin/jorvanel_simnode" -i 1.1.1.1.198.51.100.2 >"$work/node.out" 2>&1 &
node=$!
pids="$pids $node"
wait_for "$work/node.out" listening
"$bin/acked_call_c" >"$work/call.out" || fail "acked_call_c ended with $?"
grep -q "^acknowledged by 1.1.1.1.198.51.100.2$" "$work/call.out" || fail "no acknowledgement"
grep -q "^reply from 1.1.1.1.198.51.100.2 seq .* tmp:.* hum:.* cnt:" "$work/call.out" ||
    fail "no readings in the reply"
status=0
"$bin/acked_call_c" 1.1.1.1.0.0.0.99 2>"$work/call.err" || status=$?
[ "$status" -eq 2 ] || fail "unanswered call ended with $status, not 2"
grep -q "no acknowledgement from 1.1.1.1.0.0.0.99" "$work/call.err" || fail "no reason given"
stop TERM "$node" jorvanel_simnode

# A file of 3 000 bytes to the gateway, which keeps it in a directory.
mkdir "$work/in"
head -c 3000 /dev/urandom >"$work/file.bin"
"$bin/jorvanel_listen" -p 5556 -o 5555 -i 1.1.1.1.198.51.100.9 -F "files:$work/in" -q \
    >"$work/listen.out" 2>&1 &
listen=$!
pids="$pids $listen"
wait_bound 5556
"$bin/send_file" "$work/file.bin" 1.1.1.1.198.51.100.9 >"$work/send.out" 2>/dev/null ||
    fail "send_file ended with $?"
grep -q "^finished: 3000 of 3000 bytes" "$work/send.out" || fail "send_file: $(cat "$work/send.out")"
for _ in $(seq 300); do
    [ -n "$(ls "$work/in")" ] && break
    sleep 0.1
done
cmp "$work/file.bin" "$work/in"/*.bin || fail "the file that arrived differs"
status=0
"$bin/send_file" "$work/file.bin" 1.1.1.1.0.0.0.99 >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "send_file to nobody ended with $status, not 1"
stop TERM "$listen" jorvanel_listen

# Two packets kept in a store and read back, all and filtered.
"$bin/store_receive" "$work/packets.db" 2 >"$work/store.out" 2>&1 &
store=$!
pids="$pids $store"
wait_bound 5556
# The call tool keeps listening for replies until Ctrl-C: each one is
# interrupted once it has said that its packet went out.
for reading in tmp:21.5 hum:55; do
    "$bin/jorvanel_calljorvanel" -a "$reading" -i 5000 >"$work/call-$reading.out" 2>&1 &
    call=$!
    pids="$pids $call"
    wait_for "$work/call-$reading.out" "^Sent packet on port 5556"
    stop INT "$call" jorvanel_calljorvanel
done
wait "$store" || fail "store_receive ended with $?: $(cat "$work/store.out")"
grep -q "^kept 2 packets$" "$work/store.out" || fail "store_receive: $(cat "$work/store.out")"
[ "$(sed -n '/^everything:/,/^with/p' "$work/store.out" | grep -c '^  ')" -eq 2 ] ||
    fail "the time query did not give both packets"
[ "$(sed -n '/^with a tmp tuple:/,$p' "$work/store.out" | grep -c '^  .* tmp')" -eq 1 ] ||
    fail "the filtered query did not give the tmp packet alone"
echo "C examples passed"
