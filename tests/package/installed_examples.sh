#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The examples as installed in share/doc/libjorvanel/examples build against
# the installed package alone, also after the whole prefix has been moved
# elsewhere: with their own CMakeLists.txt through find_package, and by hand
# through pkg-config. Those that need no network then run.
# Usage: installed_examples.sh BUILD_DIR
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build_dir" --prefix "$work/first" >/dev/null
# Nothing in the installed files may still name the first prefix.
mv "$work/first" "$work/moved"
prefix=$work/moved
examples=$prefix/share/doc/libjorvanel/examples
[ -f "$examples/CMakeLists.txt" ] || fail "no CMakeLists.txt in $examples"
if grep -rl "$work/first" "$prefix" >/dev/null; then
    fail "installed files name the prefix they were installed to: $(grep -rl "$work/first" "$prefix")"
fi

echo "-- find_package, from a copy of the installed directory"
cp -r "$examples" "$work/src"
cmake -S "$work/src" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "configuring the installed examples"; }
cmake --build "$work/cm" -j3 >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "building the installed examples"; }
for program in packet_demo filter_text send_file store_receive acked_call_c acked_call store_query; do
    [ -x "$work/cm/$program" ] || fail "$program was not built"
done
"$work/cm/packet_demo" >"$work/demo.out" || fail "packet_demo ended with $?"
"$work/cm/filter_text" | grep -q "^1.1.1.1.0.0.0.7 tmp: matches$" || fail "filter_text"
# The SQLite store needs the plug-in found beside the moved library.
"$work/cm/store_query" "$work/q.db" | grep -q '^3 of 6 packets from node 7$' || fail "store_query"

echo "-- pkg-config"
libdir=$(dirname "$(find "$prefix" -name libjorvanel.pc)")/..
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$examples/packet_demo.c" $(pkg-config --cflags --libs libjorvanel) \
    -Wl,-rpath,"$(pkg-config --variable=libdir libjorvanel)" -o "$work/pc_demo"
"$work/pc_demo" | cmp - "$work/demo.out" || fail "packet_demo built with pkg-config prints otherwise"
echo "installed examples passed"
