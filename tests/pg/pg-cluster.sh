#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A throw-away PostgreSQL cluster for the tests and benchmarks.
#
#   pg-cluster.sh run COMMAND [ARGS...]
#       Makes a cluster with initdb in a new temporary directory, starts it
#       (as the postgres system user when run as root, since the server
#       refuses to run as root) listening on a Unix socket in that directory
#       and on a free port of 127.0.0.1, runs COMMAND with PGHOST, PGPORT,
#       PGUSER and PGDATABASE pointing at it, then stops the server and
#       removes the directory, also when COMMAND fails or the script is
#       interrupted. Exits with COMMAND's status.
#   pg-cluster.sh server-stop DIR | server-start DIR
#       Stops or starts the server of a running cluster (for tests of a
#       server that goes away); DIR is $JORVANEL_PG_DIR.
#   pg-cluster.sh watchdog PID DIR
#       Used by run itself: removes the cluster once PID has ended.
#
# Exit status 77 (a skip for CTest) when the server binaries are missing.
# TCP logins need a password (scram-sha-256); Unix socket logins are
# trusted. fsync is off: the cluster is thrown away afterwards.
set -euo pipefail

find_bindir() {
    local d
    if command -v initdb >/dev/null 2>&1 && command -v pg_ctl >/dev/null 2>&1; then
        dirname "$(command -v initdb)"
        return
    fi
    for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
        if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then
            echo "$d"
            return
        fi
    done
}

# Runs a server program as the cluster's owner.
as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

free_port() {
    python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

server_start() {
    local dir=$1 bindir port
    bindir=$(cat "$dir/bindir")
    port=$(cat "$dir/port")
    as_owner "$bindir/pg_ctl" start -w -t 60 -D "$dir/data" -l "$dir/server.log" \
        -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir \
            -c fsync=off -c full_page_writes=off -c shared_buffers=32MB \
            -c max_connections=120" >/dev/null
}

server_stop() {
    local dir=$1 bindir
    bindir=$(cat "$dir/bindir")
    as_owner "$bindir/pg_ctl" stop -w -t 60 -m fast -D "$dir/data" >/dev/null 2>&1 || true
}

cmd=${1:-}
case "$cmd" in
server-stop)
    server_stop "$2"
    exit 0
    ;;
server-start)
    server_start "$2"
    exit 0
    ;;
watchdog)
    while kill -0 "$2" 2>/dev/null; do
        sleep 1
    done
    if [ -f "$3/bindir" ]; then
        server_stop "$3"
        rm -rf "$3"
    fi
    exit 0
    ;;
run)
    shift
    ;;
*)
    echo "usage: $0 run COMMAND [ARGS...] | server-stop DIR | server-start DIR" >&2
    exit 2
    ;;
esac

bindir=$(find_bindir)
if [ -z "$bindir" ]; then
    echo "pg-cluster: SKIP: the PostgreSQL server (initdb, pg_ctl) is not installed;" \
        "install the postgresql package (scripts/install-deps.sh)" >&2
    exit 77
fi
if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
    echo "pg-cluster: SKIP: running as root but there is no postgres system user" >&2
    exit 77
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/jorvanel-pg-XXXXXX")
started=0
cleanup() {
    if [ "$started" -eq 1 ]; then
        server_stop "$dir"
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

chmod 0755 "$dir"
echo "$bindir" >"$dir/bindir"
# Should this script be killed outright (a test driver's time-out sends
# SIGKILL to its process group, and no trap runs then), a watchdog in a
# session of its own stops the server and removes the directory once the
# script is gone.
if command -v setsid >/dev/null 2>&1; then
    setsid "$(readlink -f "$0")" watchdog "$$" "$dir" </dev/null >/dev/null 2>&1 &
fi
if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$dir"
fi
if ! as_owner "$bindir/initdb" -D "$dir/data" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 --no-sync -E UTF8 --locale=C >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    echo "pg-cluster: initdb failed" >&2
    exit 1
fi
# Another program may take the port between choosing and binding it: try a
# few.
for attempt in 1 2 3 4 5; do
    free_port >"$dir/port"
    if server_start "$dir"; then
        started=1
        break
    fi
done
if [ "$started" -ne 1 ]; then
    cat "$dir/server.log" >&2 || true
    echo "pg-cluster: the server did not start" >&2
    exit 1
fi

status=0
PGHOST=$dir PGPORT=$(cat "$dir/port") PGUSER=postgres PGDATABASE=postgres \
    JORVANEL_PG_DIR=$dir JORVANEL_PG_SCRIPT=$(readlink -f "$0") "$@" || status=$?
exit "$status"
