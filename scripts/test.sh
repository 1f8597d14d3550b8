#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the project twice with warnings as errors, normally and with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs the whole test
# suite in both builds, then every fuzz target for a few seconds. Any warning,
# failing test, sanitizer finding or fuzzer crash fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# run_ctest BUILD_DIR: the whole suite, its output kept to count the tests.
run_ctest() {
    ctest --test-dir "$1" --output-on-failure --timeout 300 -j"$jobs" | tee "$logs/$(basename "$1").log"
}
count_tests() {
    grep -o 'tests failed out of [0-9]*' "$logs/$1.log" | grep -o '[0-9]*$' || echo 0
}

echo "== normal build (g++)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJORVANEL_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
run_ctest build

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DJORVANEL_SANITIZE=ON -DJORVANEL_BENCH=OFF \
      -DJORVANEL_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_ctest build-asan

echo "== clang++ Release build with all defaults (warnings as errors)"
cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-14 \
      -DCMAKE_CXX_COMPILER=clang++-14 -DJORVANEL_WERROR=ON >/dev/null
cmake --build build-clang -j"$jobs" >/dev/null

echo "== fuzz targets, a few seconds each"
scripts/fuzz.sh 5 | tee "$logs/fuzz.log"
fuzzed=$(grep -c '^fuzz ok' "$logs/fuzz.log" || true)

# Reached only when everything above passed (set -e and pipefail).
echo "tests: $(($(count_tests build) + $(count_tests build-asan) + fuzzed)) passed, 0 failed"
