#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix and builds the C++ store example
# against it through pkg-config and through find_package, then runs it: the
# C++ header is installed with the others and needs nothing else.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
[ -f "$prefix/include/libjorvanel/jorvanel.hpp" ] || { echo "jorvanel.hpp not installed"; exit 1; }
libdir=$(dirname "$(find "$prefix" -name libjorvanel.pc)")/..
example=$source_dir/examples/store_query.cpp

echo "-- pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror "$example" $(pkg-config --cflags --libs libjorvanel) \
    -Wl,-rpath,"$(pkg-config --variable=libdir libjorvanel)" -o "$work/pc"
"$work/pc" "$work/pc.db" | grep -q '^3 of 6 packets from node 7$'

echo "-- find_package"
cmake -S "$source_dir/tests/cxx/consumer" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" \
      -DEXAMPLE="$example" >/dev/null
cmake --build "$work/cm" >/dev/null
"$work/cm/store_query" "$work/cm.db" | grep -q '^3 of 6 packets from node 7$'
echo "C++ install test passed"
