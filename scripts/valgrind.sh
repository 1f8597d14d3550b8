#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the end-to-end tests of the programs with every program under
# valgrind's memcheck, and fails on any invalid access, use of uninitialised
# memory, bad free or leak (definitely or indirectly lost) in any run of any
# program, or on a failing test.
#
# The tests start the programs from their build directory's bin/; there each
# program is replaced by a small wrapper that runs the real one under
# valgrind. A program that a test kills still gets its leak check: valgrind
# runs with a parent-death signal (SIGTERM) and reports on termination.
#
# Usage: scripts/valgrind.sh [CTEST_REGEX]
#   default: the program tests (test_tools_*) and the robustness tests.
# Environment: JORVANEL_VALGRIND_BUILD (build directory, default
# build-valgrind), JORVANEL_VALGRIND_JOBS (tests at once, default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${JORVANEL_VALGRIND_BUILD:-build-valgrind}
pattern=${1:-'^test_(tools_(calljorvanel|tunnel|tunnel_client|simnode)|robust_)'}
jobs=${JORVANEL_VALGRIND_JOBS:-4}
programs=(jorvanel_calljorvanel jorvanel_tunnel jorvanel_tunnel_client jorvanel_simnode robust_node)

command -v valgrind >/dev/null || { echo "valgrind is missing (scripts/install-deps.sh)"; exit 2; }
command -v setpriv >/dev/null || { echo "setpriv (util-linux) is missing"; exit 2; }

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJORVANEL_SANITIZE=OFF \
      -DJORVANEL_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

logs=$(cd "$build" && pwd)/valgrind-logs
real=$(cd "$build" && pwd)/bin/.real
rm -rf "$logs"
mkdir -p "$logs" "$real"
for p in "${programs[@]}"; do
    bin=$build/bin/$p
    # A fresh link puts the real program back in bin/: move it aside.
    if [ "$(head -c 4 "$bin" | od -An -c | tr -d ' ')" = '177ELF' ]; then
        mv -f "$bin" "$real/$p"
    fi
    cat >"$bin" <<EOF
#!/bin/sh
# Runs $p under valgrind (made by scripts/valgrind.sh).
setpriv --pdeathsig TERM -- valgrind --leak-check=full \\
    --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \\
    --num-callers=30 --log-file="$logs/$p.%p.log" "$real/$p" "\$@" <&0 &
child=\$!
for sig in TERM INT HUP; do trap "kill -\$sig \$child 2>/dev/null" \$sig; done
while :; do
    wait \$child && exit 0
    status=\$?
    kill -0 \$child 2>/dev/null || exit \$status
done
EOF
    chmod +x "$bin"
done

test_status=0
ctest --test-dir "$build" -R "$pattern" -j"$jobs" --output-on-failure || test_status=$?

# Programs that were killed finish their leak check after the tests ended.
deadline=$((SECONDS + 60))
while [ $SECONDS -lt $deadline ]; do
    pending=0
    for f in "$logs"/*.log; do
        [ -e "$f" ] || continue
        grep -q 'ERROR SUMMARY' "$f" || pending=$((pending + 1))
    done
    [ $pending -eq 0 ] && break
    sleep 1
done

runs=0; bad=0; unfinished=0
for f in "$logs"/*.log; do
    [ -e "$f" ] || continue
    runs=$((runs + 1))
    if ! grep -q 'ERROR SUMMARY' "$f"; then
        unfinished=$((unfinished + 1)); echo "== no summary (still running?): $f"
    elif ! grep -q 'ERROR SUMMARY: 0 errors' "$f"; then
        bad=$((bad + 1)); echo "== memcheck findings: $f"; cat "$f"
    fi
done
lost=$(cat "$logs"/*.log 2>/dev/null | awk '/definitely lost:/ {gsub(",", "", $4); s += $4}
                                       END {print s + 0}')
echo "valgrind: $runs program runs, $bad with memcheck findings, $unfinished without summary," \
     "$lost bytes definitely lost; tests $([ $test_status -eq 0 ] && echo passed || echo FAILED)"
[ $runs -gt 0 ] && [ $bad -eq 0 ] && [ $unfinished -eq 0 ] && [ $test_status -eq 0 ]
