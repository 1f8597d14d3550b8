#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the C++ examples: acked_call against jorvanel_simnode (answered, and
# failing with status 2 for a node that is not there) and store_query on a
# temporary store. Runs inside a private network namespace (run-in-netns.sh).
set -eu
build=$1
[ -n "${JORVANEL_PRIVATE_NETNS:-}" ] || { echo "not inside a private network namespace"; exit 1; }
work=$(mktemp -d)
node=
cleanup() {
    [ -z "$node" ] || kill "$node" 2>/dev/null || true
    [ -z "$node" ] || wait "$node" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$build/bin/jorvanel_simnode" -i 1.1.1.1.198.51.100.2 >"$work/node.out" 2>&1 &
node=$!
# Up to thirty seconds for the node to listen: the sanitizer build on a
# loaded machine may take seconds to start.
for _ in $(seq 300); do
    grep -q "listening" "$work/node.out" && break
    sleep 0.1
done
grep -q "listening" "$work/node.out" || { echo "jorvanel_simnode is not listening"; exit 1; }

"$build/bin/acked_call" >"$work/call.out"
cat "$work/call.out"
grep -q "^acknowledged by 1.1.1.1.198.51.100.2$" "$work/call.out"
grep -q "^reply from 1.1.1.1.198.51.100.2 seq .* tmp:.* hum:.* cnt:" "$work/call.out"

status=0
"$build/bin/acked_call" 1.1.1.1.0.0.0.99 2>"$work/call.err" || status=$?
cat "$work/call.err"
[ "$status" -eq 2 ] || { echo "unanswered call ended with $status, not 2"; exit 1; }
grep -q "socket::send_acked: " "$work/call.err"

"$build/bin/store_query" "$work/store.db" >"$work/query.out"
cat "$work/query.out"
grep -q "^3 of 6 packets from node 7$" "$work/query.out"
[ "$(grep -c ' 1.1.1.1.0.0.0.7  tmp 20\.' "$work/query.out")" -eq 3 ]
echo "C++ examples passed"
