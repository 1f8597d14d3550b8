#!/bin/sh
# SPDX-License-Identifier: MIT
# Compiles <libjorvanel/jorvanel.hpp> (and the C++ examples that use it) with
# -Wall -Wextra -Wpedantic -Werror under every C++ compiler found, in C++20
# and C++23. A compiler that is missing is named and skipped; none at all
# fails.
set -eu
src=$1
tu=$(mktemp --suffix=.cpp)
trap 'rm -f "$tu"' EXIT
printf '#include <libjorvanel/jorvanel.hpp>\nint main() { return 0; }\n' >"$tu"
compiled=0
for cxx in g++ clang++; do
    if ! command -v "$cxx" >/dev/null 2>&1; then
        echo "SKIP $cxx: not installed"
        continue
    fi
    for std in c++20 c++2b; do
        for file in "$tu" "$src"/examples/*.cpp; do
            echo "$cxx -std=$std $(basename "$file")"
            "$cxx" -std="$std" -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
                -I"$src/include" "$file"
        done
        compiled=$((compiled + 1))
    done
done
[ "$compiled" -gt 0 ] || { echo "no C++ compiler found"; exit 1; }
echo "header clean in $compiled compiler/standard pairs"
