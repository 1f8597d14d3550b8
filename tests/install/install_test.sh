#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix and builds a C program against it in
# the three ways users do: plain -ljorvanel, pkg-config and find_package.
# Also checks that the library exports only its j_ operations, and that the
# headers, the library, the pkg-config file and the CMake package carry the
# project's version.
set -euo pipefail
build_dir=$1
source_dir=$2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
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
# It finds its plug-ins by their directory, not through a RUNPATH.
if readelf -d "$libdir/libjorvanel.so" | grep -Eq 'R(UN)?PATH'; then
    echo "the library has a RUNPATH"; exit 1
fi
ls "$libdir"/libjorvanel0/libjorvaneldb_*.so >/dev/null || { echo "no plug-in directory"; exit 1; }

echo "-- plain -ljorvanel"
cc -std=c99 -Wall -Wextra -Werror -I"$prefix/include" "$consumer/consumer.c" \
   -L"$libdir" -ljorvanel -Wl,-rpath,"$libdir" -o "$work/plain"
"$work/plain" | grep -q '^consumer: 1.2.3.4.5.6.7.8 Tuple not found in packet.$'

echo "-- pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion libjorvanel)" = "$version" ] || { echo "pkg-config version is not $version"; exit 1; }
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$consumer/consumer.c" $(pkg-config --cflags --libs libjorvanel) \
   -Wl,-rpath,"$(pkg-config --variable=libdir libjorvanel)" -o "$work/pc"
"$work/pc" | grep -q '^consumer: '

echo "-- find_package"
cmake -S "$consumer" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" \
      -DJORVANEL_EXPECTED_VERSION="$version" >/dev/null
cmake --build "$work/cm" >/dev/null
"$work/cm/consumer" | grep -q '^consumer: '
echo "install test passed"
