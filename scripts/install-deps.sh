#!/usr/bin/env bash
# Installs what building, testing, fuzzing and benchmarking need, from
# Debian's packages; does nothing when everything is already there.
set -euo pipefail
packages=(cmake make g++ clang-14 libclang-rt-14-dev pkg-config libgtest-dev libgmock-dev
          libbenchmark-dev libsqlite3-dev sqlite3 iproute2 util-linux valgrind clang-format)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
