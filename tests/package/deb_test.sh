#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages as a packager and their users meet them. Configures a
# small build of the sources with prefix /usr (library, plug-ins, programs;
# no tests, benchmarks or examples), runs `cpack -G DEB`, and checks:
#   - the four packages, their dependency fields (dpkg-shlibdeps ran, the
#     others depend on libjorvanel0 of the same version), their contents, a
#     DEP-5 copyright file naming MIT in each, no file in two packages, no
#     RUNPATH in any ELF file;
#   - extracted into a temporary root with dpkg-deb -x: the installed examples
#     build against that root (find_package and pkg-config) and run, a
#     program runs, and the Python package imports from it and works;
#   - with CI=true, the packages installed for real with dpkg -i: the
#     library finds its plug-ins in /usr/lib/<multiarch>/libjorvanel0 with no
#     environment variable, the examples build against /usr, Python imports
#     the package with no setting; then removed with dpkg -r (also on
#     failure), leaving nothing behind.
# Usage: deb_test.sh SOURCE_DIR WORK_BUILD_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
source_dir=$1
build=$2
cc=$3
cxx=$4

skip() { echo "SKIP: $*"; exit 0; }
fail() { echo "FAIL: $*"; exit 1; }
for tool in cpack dpkg-deb dpkg-shlibdeps readelf; do
    command -v "$tool" >/dev/null || skip "$tool is missing (Debian packages cmake, dpkg-dev, binutils)"
done
# The interpreter python3-jorvanel is for: Debian's, which looks in
# /usr/lib/python3/dist-packages (another one first on PATH may not).
python=/usr/bin/python3
[ -x "$python" ] || skip "no /usr/bin/python3 (Debian package python3)"

work=$(mktemp -d)
installed=
sudo=
cleanup() {
    if [ -n "$installed" ]; then
        echo "-- removing the installed packages"
        $sudo dpkg -r python3-jorvanel jorvanel-tools libjorvanel-dev libjorvanel0 >/dev/null || true
        $sudo dpkg --purge python3-jorvanel jorvanel-tools libjorvanel-dev libjorvanel0 >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
unset LD_LIBRARY_PATH PYTHONPATH JORVANEL_LIBRARY DESTDIR
jobs=$(nproc)

# The HTML reference goes into libjorvanel-dev when it is built.
docs=OFF
command -v doxygen >/dev/null && docs=ON

echo "-- configuring and building with prefix /usr in $build"
cmake -S "$source_dir" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DJORVANEL_DOCS=$docs \
      -DJORVANEL_TESTS=OFF -DJORVANEL_BENCH=OFF -DJORVANEL_EXAMPLES=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "configure"; }
cmake --build "$build" -j"$jobs" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }

echo "-- cpack -G DEB"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
if grep -qi "warning" "$work/cpack.log"; then
    cat "$work/cpack.log"
    fail "cpack warned"
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
case $libdir in
lib/*-*) ;;
*) fail "the library directory for /usr is '$libdir', not lib/<multiarch>" ;;
esac
deb() { echo "$build/$1_${version}_$2.deb"; }
runtime=$(deb libjorvanel0 "$arch")
dev=$(deb libjorvanel-dev "$arch")
tools=$(deb jorvanel-tools "$arch")
pydeb=$(deb python3-jorvanel all)
packages="$runtime $dev $tools $pydeb"
for p in $packages; do
    [ -f "$p" ] || fail "no $(basename "$p"); made: $(cd "$build" && ls ./*.deb)"
    dpkg-deb -I "$p" >/dev/null || fail "dpkg-deb -I $p"
done
[ "$(find "$build" -maxdepth 1 -name '*.deb' | wc -l)" -eq 4 ] || fail "not exactly four packages"

echo "-- control fields"
# field PACKAGE FIELD: the field's value.
field() { dpkg-deb -f "$1" "$2"; }
same="libjorvanel0 (= $version)"
# package, field, text the field must contain
while read -r package name text; do
    value=$(field "${!package}" "$name")
    case $value in
    *"$text"*) ;;
    *) fail "$package $name is '$value', without '$text'" ;;
    esac
done <<EOF
runtime Depends libc6
runtime Depends libsqlite3-0
runtime Section libs
runtime Version $version
dev Depends $same
dev Section libdevel
tools Depends $same
tools Depends libc6
pydeb Depends $same
pydeb Depends python3
pydeb Architecture all
EOF
for p in $packages; do
    [ -n "$(field "$p" Maintainer)" ] || fail "$(basename "$p") has no maintainer"
    [ -n "$(field "$p" Description)" ] || fail "$(basename "$p") has no description"
done
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./shlibs |
    grep -qx "libjorvanel 0 libjorvanel0 (>= $version)" || fail "libjorvanel0 has no shlibs file"

echo "-- contents"
for p in $packages; do
    dpkg-deb -c "$p" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort >"$work/$(basename "$p").files"
done
files() { cat "$work/$(basename "${!1}").files"; }
# package, a file it must hold
while read -r package path; do
    files "$package" | grep -qx "$path" || fail "$package has no $path"
done <<EOF
runtime usr/$libdir/libjorvanel.so.0
runtime usr/$libdir/libjorvanel.so.$version
runtime usr/$libdir/libjorvanel0/libjorvaneldb_sqlite.so
runtime usr/$libdir/libjorvanel0/libjorvaneldb_pgsql.so
runtime usr/$libdir/libjorvanel0/libjorvaneldb_csv.so
runtime usr/share/doc/libjorvanel0/copyright
dev usr/include/libjorvanel/libjorvanel.h
dev usr/include/libjorvanel/version.h
dev usr/include/libjorvanel/jorvanel.hpp
dev usr/$libdir/libjorvanel.so
dev usr/$libdir/pkgconfig/libjorvanel.pc
dev usr/$libdir/cmake/libjorvanel/libjorvanelConfig.cmake
dev usr/share/man/man3/libjorvanel.3
dev usr/share/doc/libjorvanel/examples/CMakeLists.txt
dev usr/share/doc/libjorvanel/examples/packet_demo.c
dev usr/share/doc/libjorvanel-dev/copyright
tools usr/bin/jorvanel_listen
tools usr/bin/jorvanel_calljorvanel
tools usr/share/man/man1/jorvanel_listen.1
tools usr/share/man/man7/jorvanel-wireshark.7
tools usr/lib/systemd/system/jorvanel-tunnel.service
tools usr/share/libjorvanel/wireshark/jorvanel.lua
tools usr/share/doc/jorvanel-tools/copyright
pydeb usr/lib/python3/dist-packages/jorvanel/__init__.py
pydeb usr/lib/python3/dist-packages/jorvanel/py.typed
pydeb usr/share/doc/python3-jorvanel/copyright
EOF
# An install rule without a component would be in no package.
DESTDIR=$work/unspecified cmake --install "$build" --component Unspecified >/dev/null
if [ -d "$work/unspecified" ] && [ -n "$(find "$work/unspecified" ! -type d)" ]; then
    fail "installed in no package: $(find "$work/unspecified" ! -type d)"
fi
if [ "$docs" = ON ]; then
    files dev | grep -qx usr/share/doc/libjorvanel/html/index.html || fail "dev has no HTML reference"
else
    echo "doxygen is missing: the HTML reference is not checked"
fi
# Everything below /usr; no file in two packages (dpkg would refuse the
# second); the library's pieces only in libjorvanel0.
cat "$work"/*.files | grep -v '^usr/' && fail "files outside /usr"
duplicates=$(cat "$work"/*.files | sort | uniq -d)
[ -z "$duplicates" ] || fail "in two packages: $duplicates"
for package in dev tools pydeb; do
    files "$package" | grep -E "libjorvanel\.so\.|libjorvaneldb_" && fail "$package holds the library"
done

echo "-- extracted into a temporary root"
root=$work/root
for p in $packages; do dpkg-deb -x "$p" "$root"; done
for p in $packages; do
    name=$(field "$p" Package)
    copyright=$root/usr/share/doc/$name/copyright
    head -n1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "$name: copyright is not machine-readable"
    grep -qx 'License: MIT' "$copyright" || fail "$name: copyright does not name MIT"
    grep -q '^ Permission is hereby granted' "$copyright" || fail "$name: no licence text"
done
# No RUNPATH below /usr: the loader's own search finds the library.
while IFS= read -r -d '' file; do
    [ "$(head -c4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
    if readelf -d "$file" | grep -Eq 'R(UN)?PATH'; then
        fail "RUNPATH in ${file#"$root"}: $(readelf -d "$file" | grep -E 'R(UN)?PATH')"
    fi
done < <(find "$root" -type f -print0)

# build_examples DIR PREFIX [CMAKE_ARGS...]: configures and builds the
# examples installed below PREFIX in DIR.
build_examples() {
    local out=$1 prefix=$2
    shift 2
    cmake -S "$prefix/share/doc/libjorvanel/examples" -B "$out" "$@" >"$out.log" 2>&1 &&
        cmake --build "$out" -j"$jobs" >>"$out.log" 2>&1 || { cat "$out.log"; fail "installed examples in $prefix"; }
}
# run_examples DIR: the examples that need no network, store_query with the
# SQLite plug-in that the library finds beside itself.
run_examples() {
    "$1/packet_demo" >"$work/demo.out" || fail "packet_demo ended with $?"
    grep -q . "$work/demo.out" || fail "packet_demo printed nothing"
    rm -f "$work/q.db"
    "$1/store_query" "$work/q.db" | grep -q '^3 of 6 packets from node 7$' || fail "store_query in $1"
}
build_examples "$work/ex" "$root/usr" -DCMAKE_PREFIX_PATH="$root/usr"
run_examples "$work/ex"
export PKG_CONFIG_PATH=$root/usr/$libdir/pkgconfig
[ "$(pkg-config --modversion libjorvanel)" = "$version" ] || fail "pkg-config version"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror "$root/usr/share/doc/libjorvanel/examples/filter_text.c" \
    $(pkg-config --cflags --libs libjorvanel) -Wl,-rpath,"$root/usr/$libdir" -o "$work/filter_text"
"$work/filter_text" | grep -q "^1.1.1.1.0.0.0.7 tmp: matches$" || fail "filter_text through pkg-config"
unset PKG_CONFIG_PATH
LD_LIBRARY_PATH=$root/usr/$libdir "$root/usr/bin/jorvanel_simnode" --help >/dev/null ||
    fail "jorvanel_simnode --help from the package"

# check_python SITE: imports the package, which must come from SITE, and
# turns a packet into a frame and back.
check_python() {
    (cd "$work" && PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import jorvanel, sys
assert jorvanel.__file__.startswith(sys.argv[1]), jorvanel.__file__
p = jorvanel.Packet([("tmp", b"\x15\x05")])
assert jorvanel.Packet.from_frame(p.to_frame()).tuples == [("tmp", b"\x15\x05")]
' "$1") || fail "the Python package from $1"
}
PYTHONPATH=$root/usr/lib/python3/dist-packages JORVANEL_LIBRARY=$root/usr/$libdir/libjorvanel.so.0 \
    check_python "$root/usr/lib/python3/dist-packages"

if [ "${CI:-}" != true ]; then
    echo "packages passed (set CI=true to also install them with dpkg -i)"
    exit 0
fi

echo "-- installed for real with dpkg -i"
# Passed so far; what follows needs a system that may be changed.
if [ "$(id -u)" -ne 0 ]; then
    if ! sudo -n true 2>/dev/null; then
        echo "packages passed; not installed: that needs root or sudo without a password"
        exit 0
    fi
    sudo="sudo -n"
fi
for name in libjorvanel0 libjorvanel-dev jorvanel-tools python3-jorvanel; do
    if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "ok installed"; then
        echo "packages passed; not installed: $name is already installed here and stays as it is"
        exit 0
    fi
done
installed=yes
# shellcheck disable=SC2086
$sudo dpkg -i $packages >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
ls "/usr/$libdir/libjorvanel0/libjorvaneldb_sqlite.so" >/dev/null || fail "no plug-in directory"
build_examples "$work/sys" /usr
run_examples "$work/sys"
readelf -d "$work/sys/packet_demo" | grep -Eq 'R(UN)?PATH' && fail "an example built against /usr has a RUNPATH"
/usr/bin/jorvanel_simnode --help >/dev/null || fail "jorvanel_simnode --help"
(cd "$work" && "$python" -c 'import jorvanel') || fail "$python cannot import jorvanel"
check_python /usr/lib/python3/dist-packages
# shellcheck disable=SC2086
$sudo dpkg -r python3-jorvanel jorvanel-tools libjorvanel-dev libjorvanel0 >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg -r"; }
installed=
grep -i "not empty" "$work/dpkg.log" && fail "dpkg -r left directories behind"
# The ldconfig calls leave libjorvanel0's state behind: purged too.
$sudo dpkg --purge python3-jorvanel jorvanel-tools libjorvanel-dev libjorvanel0 >/dev/null 2>&1
for left in "/usr/$libdir/libjorvanel.so.0" "/usr/$libdir/libjorvanel0" /usr/lib/python3/dist-packages/jorvanel \
    /usr/bin/jorvanel_listen /usr/share/doc/libjorvanel; do
    [ ! -e "$left" ] || fail "$left is still there after dpkg -r"
done
echo "packages passed, installed and removed"
