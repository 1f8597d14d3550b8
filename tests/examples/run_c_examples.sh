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
# wait_for FILE TEXT: up to ten seconds for TEXT to show in FILE.
wait_for() {
    for _ in $(seq 100); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "no '$2' in $1"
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
pids="$pids $!"
wait_for "$work/node.out" listening
"$bin/acked_call_c" >"$work/call.out" || fail "acked_call_c ended with $?"
grep -q "^acknowledged by 1.1.1.1.198.51.100.2$" "$work/call.out" || fail "no acknowledgement"
grep -q "^reply from 1.1.1.1.198.51.100.2 seq .* tmp:.* hum:.* cnt:" "$work/call.out" ||
    fail "no readings in the reply"
status=0
"$bin/acked_call_c" 1.1.1.1.0.0.0.99 2>"$work/call.err" || status=$?
[ "$status" -eq 2 ] || fail "unanswered call ended with $status, not 2"
grep -q "no acknowledgement from 1.1.1.1.0.0.0.99" "$work/call.err" || fail "no reason given"
kill $pids; wait $pids 2>/dev/null || true; pids=

# A file of 3 000 bytes to the gateway, which keeps it in a directory.
mkdir "$work/in"
head -c 3000 /dev/urandom >"$work/file.bin"
"$bin/jorvanel_listen" -p 5556 -o 5555 -i 1.1.1.1.198.51.100.9 -F "files:$work/in" -q \
    >"$work/listen.out" 2>&1 &
pids="$pids $!"
sleep 0.5
"$bin/send_file" "$work/file.bin" 1.1.1.1.198.51.100.9 >"$work/send.out" 2>/dev/null ||
    fail "send_file ended with $?"
grep -q "^finished: 3000 of 3000 bytes" "$work/send.out" || fail "send_file: $(cat "$work/send.out")"
for _ in $(seq 50); do
    [ -n "$(ls "$work/in")" ] && break
    sleep 0.1
done
cmp "$work/file.bin" "$work/in"/*.bin || fail "the file that arrived differs"
status=0
"$bin/send_file" "$work/file.bin" 1.1.1.1.0.0.0.99 >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "send_file to nobody ended with $status, not 1"
kill $pids; wait $pids 2>/dev/null || true; pids=

# Two packets kept in a store and read back, all and filtered.
"$bin/store_receive" "$work/packets.db" 2 >"$work/store.out" 2>&1 &
store=$!
sleep 0.5
# The call tool keeps listening for replies until Ctrl-C.
timeout -s INT 1 "$bin/jorvanel_calljorvanel" -a tmp:21.5 -q -i 5000 >/dev/null 2>&1 || true
timeout -s INT 1 "$bin/jorvanel_calljorvanel" -a hum:55 -q -i 5000 >/dev/null 2>&1 || true
wait "$store" || fail "store_receive ended with $?: $(cat "$work/store.out")"
grep -q "^kept 2 packets$" "$work/store.out" || fail "store_receive: $(cat "$work/store.out")"
[ "$(sed -n '/^everything:/,/^with/p' "$work/store.out" | grep -c '^  ')" -eq 2 ] ||
    fail "the time query did not give both packets"
[ "$(sed -n '/^with a tmp tuple:/,$p' "$work/store.out" | grep -c '^  .* tmp')" -eq 1 ] ||
    fail "the filtered query did not give the tmp packet alone"
echo "C examples passed"
