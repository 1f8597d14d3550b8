#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Demonstration of the programs, without hardware and without touching the
# machine's network: everything runs in two private network namespaces
# ("hosts") joined by a veth pair.
#
#   host A (198.51.100.1): two simulated jorvanels, later the tunnel server,
#                          then the gateway and an MQTT broker
#   host B (198.51.100.2): the tunnel client and a call tool
#
# Part 1 calls the nodes on host A directly: a plain, an addressed and an
# acknowledged call. Part 2 reaches them from host B through the tunnel:
# the call tool on B sends on its own ports (6556/6555), which nothing on
# host A listens to, so the calls reach the nodes only through the tunnel
# client, TCP and the tunnel server. Part 3 runs the gateway (jorvanel_listen)
# beside the nodes: it prints, stores and publishes what they send to a local
# MQTT broker, and sends a command taken from MQTT to a node.
#
# Builds what it needs into build/ first (JORVANEL_DEMO_BUILD_DIR names
# another build directory), ends by itself (within a minute once built) and
# leaves nothing running. Needs root for the namespaces (it uses sudo when not
# run as root).
set -euo pipefail

DEMO_TIME_LIMIT=55 # seconds, the whole demonstration after the build

if [ "${JORVANEL_DEMO_INSIDE:-}" != 1 ]; then
    cd "$(dirname "$0")/.."
    if [ -x scripts/install-deps.sh ]; then
        scripts/install-deps.sh
    fi
    build=${JORVANEL_DEMO_BUILD_DIR:-build}
    echo "== Building the programs in $build/"
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    cmake --build "$build" -j"$(nproc)" --target jorvanel_calljorvanel jorvanel_tunnel \
        jorvanel_tunnel_client jorvanel_simnode jorvanel_listen jorvaneldb_csv >/dev/null
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    # A namespace of its own is host A; the script goes on inside it.
    exec $SUDO timeout -k 5 "$DEMO_TIME_LIMIT" unshare --net -- \
        env JORVANEL_DEMO_INSIDE=1 BIN="$(cd "$build/bin" && pwd)" bash "$0" "$@"
fi

# ---------------------------------------------------------------- host A --
pids=()
hostb=""
work=$(mktemp -d /tmp/jorvanel-demo.XXXXXX)

cleanup() {
    trap - EXIT INT TERM
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "$hostb" ]; then
        kill -TERM "$hostb" 2>/dev/null || true
        wait "$hostb" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "demo interrupted"; exit 1' INT TERM

heading() {
    printf '\n==== %s ====\n' "$*"
}

# Runs a program in the background with its output in a log file; its
# process ID goes into $last. The command must be a program (not a shell
# function), so that the ID is the program's own and stopping it works.
last=""
start() {
    local log=$1
    shift
    "$@" >"$work/$log" 2>&1 &
    last=$!
    pids+=("$last")
}

# Waits up to 5 s for a text in a log.
wait_for() {
    local log=$1 text=$2
    for _ in $(seq 50); do
        grep -qF -- "$text" "$work/$log" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "(no \"$text\" in $log after 5 s)"
    cat "$work/$log"
    return 1
}

show_log() {
    echo "-- $1:"
    sed 's/^/   /' "$work/$1"
}

# Runs a call tool and reports how it ended.
call() {
    local status=0
    "$@" || status=$?
    echo "-> call tool ended with status $status"
}

ip link set lo up
ip link add va type veth peer name vb
ip addr add 198.51.100.1/24 broadcast 198.51.100.255 dev va
ip link set va up

# Host B: a second namespace, held by a sleeping process, with the other end
# of the veth pair.
unshare --net -- sleep 300 &
hostb=$!
for _ in $(seq 50); do
    [ "$(readlink /proc/$hostb/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.05
done
ip link set vb netns "$hostb"
# Prefix of a command run on host B (nsenter execs it: same process ID).
inb=(nsenter --net="/proc/$hostb/ns/net" --)
"${inb[@]}" ip link set lo up
"${inb[@]}" ip addr add 198.51.100.2/24 broadcast 198.51.100.255 dev vb
"${inb[@]}" ip link set vb up

NODE_A=1.1.1.1.0.0.0.1
NODE_B=1.1.1.1.0.0.0.2

heading "Part 1: two simulated jorvanels on host A, called directly"
echo "node A: $NODE_A (keeps what it receives in a CSV store)"
echo "node B: $NODE_B"
echo "Both listen on port 5556 and reply to port 5555."
start nodeA.log "$BIN/jorvanel_simnode" -i "$NODE_A" -d "csv://$work/nodeA.csv"
start nodeB.log "$BIN/jorvanel_simnode" -i "$NODE_B"
wait_for nodeA.log "listening on port"
wait_for nodeB.log "listening on port"

heading "1a. Plain call to everyone: both nodes reply (the call tool is stopped by Ctrl-C after 2 s)"
echo "\$ jorvanel_calljorvanel -q -a ABC:1.2.3 -e 'ID AND:1.1.1.1.9.9.9.9'"
call timeout --preserve-status -s INT 2 "$BIN/jorvanel_calljorvanel" -q -a ABC:1.2.3 -e "ID AND:1.1.1.1.9.9.9.9"

heading "1b. Addressed call to node B: only node B takes it and replies"
echo "\$ jorvanel_calljorvanel -a ABC:4.5.6 -a CAD:$NODE_B"
call timeout 10 "$BIN/jorvanel_calljorvanel" -a ABC:4.5.6 -a "CAD:$NODE_B"

heading "1c. Acknowledged call to node A: answered, then its reply is shown"
echo "\$ jorvanel_calljorvanel -q -a ABC:7.8.9 -a CAC:$NODE_A"
call timeout 10 "$BIN/jorvanel_calljorvanel" -q -a ABC:7.8.9 -a "CAC:$NODE_A"

heading "What the nodes saw in part 1"
show_log nodeA.log
show_log nodeB.log

heading "Part 2: the nodes reached from host B through the tunnel"
echo "host A: jorvanel_tunnel -p 5000 (radio side: receives on 5555, sends on 5556)"
echo "host B: jorvanel_tunnel_client -i 198.51.100.1 -p 5000 -r 6556 -s 6555 -t 500"
echo "host B: the call tool sends on 6556 and listens on 6555; nothing on host A"
echo "        uses those ports, so only the tunnel carries the calls over."
start server.log "$BIN/jorvanel_tunnel" -p 5000
server=$last
wait_for server.log "Starting poll loop..."
start client.log "${inb[@]}" "$BIN/jorvanel_tunnel_client" -i 198.51.100.1 -p 5000 -r 6556 -s 6555 -t 500
client=$last
wait_for client.log "Starting poll loop..."
wait_for server.log "Got connection from"

heading "2a. Acknowledged call from host B to node B through the tunnel"
echo "\$ jorvanel_calljorvanel -q -o 6556 -i 6555 -a ABC:1 -a CAC:$NODE_B"
call "${inb[@]}" timeout 10 "$BIN/jorvanel_calljorvanel" -q -o 6556 -i 6555 -a ABC:1 -a "CAC:$NODE_B"

heading "2b. Plain call from host B: both nodes reply through the tunnel (Ctrl-C after 2 s)"
echo "\$ jorvanel_calljorvanel -q -o 6556 -i 6555 -a ABC:2 -e 'ID AND:1.1.1.1.9.9.9.9'"
call "${inb[@]}" timeout --preserve-status -s INT 2 "$BIN/jorvanel_calljorvanel" -q -o 6556 -i 6555 -a ABC:2 \
    -e "ID AND:1.1.1.1.9.9.9.9"

heading "2c. The tunnel server goes away and comes back; the client reconnects"
kill -TERM "$server"
wait "$server" 2>/dev/null || true
wait_for client.log "Trying to reconnect server..."
sleep 1
start server2.log "$BIN/jorvanel_tunnel" -p 5000
wait_for server2.log "Starting poll loop..."
wait_for client.log "Connected to server!"
echo "\$ jorvanel_calljorvanel -q -o 6556 -i 6555 -a ABC:3 -a CAC:$NODE_A"
call "${inb[@]}" timeout 10 "$BIN/jorvanel_calljorvanel" -q -o 6556 -i 6555 -a ABC:3 -a "CAC:$NODE_A"

heading "2d. Without the tunnel client, host B's acknowledged call gets no answer"
kill -TERM "$client"
wait "$client" 2>/dev/null || true
echo "\$ jorvanel_calljorvanel -q -o 6556 -i 6555 -a ABC:4 -a CAC:$NODE_A"
call "${inb[@]}" timeout 10 "$BIN/jorvanel_calljorvanel" -o 6556 -i 6555 -a ABC:4 \
    -a "CAC:$NODE_A" | grep -E "Failed to send|status" || true

heading "What the programs printed in part 2"
show_log server.log
show_log server2.log
show_log client.log

heading "Part 3: the gateway on host A, bridged to an MQTT broker"
if ! command -v mosquitto >/dev/null 2>&1 && [ ! -x /usr/sbin/mosquitto ]; then
    echo "(mosquitto is not installed: part 3 left out; scripts/install-deps.sh installs it)"
else
    MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)
    printf 'listener 1883 127.0.0.1\nallow_anonymous true\n' >"$work/mosquitto.conf"
    echo "A broker on 127.0.0.1:1883, a subscriber printing demo/#, and"
    echo "\$ jorvanel_listen -i 1.1.1.1.0.0.0.5 -F kv -F store:csv://$work/gateway.csv -F mqtt://127.0.0.1/demo"
    start broker.log "$MOSQUITTO" -c "$work/mosquitto.conf"
    for _ in $(seq 50); do
        mosquitto_pub -h 127.0.0.1 -t demo/probe -n 2>/dev/null && break
        sleep 0.1
    done
    start sub.log mosquitto_sub -h 127.0.0.1 -v -t 'demo/#'
    sleep 0.3
    start gateway.log "$BIN/jorvanel_listen" -i 1.1.1.1.0.0.0.5 -F kv \
        -F "store:csv://$work/gateway.csv" -F mqtt://127.0.0.1/demo
    gateway=$last
    wait_for sub.log "demo/status online"

    heading "3a. A plain call: the nodes' replies reach the gateway, which prints, stores and publishes them"
    echo "\$ jorvanel_calljorvanel -q -a ABC:5.6 -e 'ID AND:1.1.1.1.9.9.9.9'"
    call timeout --preserve-status -s INT 1 "$BIN/jorvanel_calljorvanel" -q -a ABC:5.6 \
        -e "ID AND:1.1.1.1.9.9.9.9" >/dev/null
    wait_for sub.log "demo/up/$NODE_B"

    heading "3b. A command from MQTT: acknowledged by node A, result published"
    command='{"id":"demo-1","tuples":[{"type":"set","hex":"0102"}],"ack":true}'
    echo "\$ mosquitto_pub -t demo/down/$NODE_A -m '$command'"
    mosquitto_pub -h 127.0.0.1 -q 1 -t "demo/down/$NODE_A" -m "$command"
    wait_for sub.log "demo/result/$NODE_A"

    heading "3c. The gateway stops (SIGTERM): status offline, counters, its store"
    kill -TERM "$gateway"
    wait "$gateway" || true
    wait_for sub.log "demo/status offline"
    show_log gateway.log
    show_log sub.log
    echo "-- $work/gateway.csv:"
    sed 's/^/   /' "$work/gateway.csv"
fi

heading "The nodes stop (SIGTERM); node A writes its store"
for pid in "${pids[@]:0:2}"; do
    kill -TERM "$pid"
    wait "$pid" || true
done
show_log nodeA.log
show_log nodeB.log
echo "-- $work/nodeA.csv:"
sed 's/^/   /' "$work/nodeA.csv"

heading "Done: namespaces and processes are gone"
