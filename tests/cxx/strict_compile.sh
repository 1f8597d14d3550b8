#!/bin/sh
# SPDX-License-Identifier: MIT
# Compiles <libjorvanel/jorvanel.hpp> with -Wall -Wextra -Wpedantic -Werror
# under every C++ compiler found, in C++20 and C++23 (the build compiles the
# C++ examples and tests with the project's compiler). A compiler that is
# missing is named and skipped; none at all fails.
set -eu
src=$1
# The build tree holds the generated <libjorvanel/version.h>.
build=$2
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
        echo "$cxx -std=$std"
        "$cxx" -std="$std" -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$src/include" -I"$build/include" "$tu"
        compiled=$((compiled + 1))
    done
done
[ "$compiled" -gt 0 ] || { echo "no C++ compiler found"; exit 1; }
echo "header clean in $compiled compiler/standard pairs"
