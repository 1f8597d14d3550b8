#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command inside a private network namespace of its own, so that no
# datagram it sends (broadcasts included) can reach a real network:
#   lo up, and a veth pair va (198.51.100.1) / vb (198.51.100.2), both in
#   198.51.100.0/24 with broadcast 198.51.100.255.
# Usage: run-in-netns.sh COMMAND [ARGS...]
set -eu
if [ "$#" -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi
exec unshare --net -- /bin/sh -eu -c '
    ip link set lo up
    ip link add va type veth peer name vb
    ip addr add 198.51.100.1/24 broadcast 198.51.100.255 dev va
    ip addr add 198.51.100.2/24 broadcast 198.51.100.255 dev vb
    ip link set va up
    ip link set vb up
    JORVANEL_PRIVATE_NETNS=1
    export JORVANEL_PRIVATE_NETNS
    exec "$@"
' run-in-netns "$@"
