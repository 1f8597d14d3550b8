#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix and builds a C program against it in
# the three ways users do: plain -ljorvanel, pkg-config and find_package.
# Also checks that the library exports only its j_ operations.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$prefix/lib
consumer=$source_dir/tests/install/consumer

echo "-- exported symbols"
extra=$(nm -D --defined-only "$libdir/libjorvanel.so" | awk '{print $3}' | grep -v '^j_' || true)
if [ -n "$extra" ]; then
    echo "unexpected exported symbols:"; echo "$extra"; exit 1
fi
readelf -d "$libdir/libjorvanel.so" | grep -q 'SONAME.*libjorvanel.so.0' || { echo "no SONAME"; exit 1; }
readelf -d "$libdir/libjorvanel.so" | grep -q 'RUNPATH.*\$ORIGIN' || { echo "no RUNPATH \$ORIGIN"; exit 1; }

echo "-- plain -ljorvanel"
cc -std=c99 -Wall -Wextra -Werror -I"$prefix/include" "$consumer/consumer.c" \
   -L"$libdir" -ljorvanel -Wl,-rpath,"$libdir" -o "$work/plain"
"$work/plain" | grep -q '^consumer: 1.2.3.4.5.6.7.8 Tuple not found in packet.$'

echo "-- pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$consumer/consumer.c" $(pkg-config --cflags --libs libjorvanel) \
   -Wl,-rpath,"$(pkg-config --variable=libdir libjorvanel)" -o "$work/pc"
"$work/pc" | grep -q '^consumer: '

echo "-- find_package"
cmake -S "$consumer" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cm" >/dev/null
"$work/cm/consumer" | grep -q '^consumer: '
echo "install test passed"
