#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for the given number of seconds
# on a working copy of its seed corpus. Any crash, sanitizer report or leak
# fails the run.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=${JORVANEL_FUZZ_BUILD:-build-fuzz}
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJORVANEL_FUZZ=ON -DJORVANEL_SANITIZE=ON \
      -DJORVANEL_TESTS=OFF -DJORVANEL_BENCH=OFF \
      -DCMAKE_CXX_STANDARD_LIBRARIES="-Wl,-z,undefs" >/dev/null
cmake --build "$build" -j"$(nproc)" --target jorvanel_fuzzers >/dev/null
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
    for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
for t in "${targets[@]}"; do
    work=$build/corpus/$t
    mkdir -p "$work"
    cp -n fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
    log=$build/$t.log
    if ! "$build/bin/$t" -max_total_time="$seconds" -close_fd_mask=3 -print_final_stats=1 \
            -artifact_prefix="$build/$t-" "$work" >"$log" 2>&1; then
        echo "FUZZ FAIL: $t (see $log)"; tail -n 40 "$log"; status=1; continue
    fi
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz ok: $t, $runs executions in ${seconds}s"
done
exit $status
