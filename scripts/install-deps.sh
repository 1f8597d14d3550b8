#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building, testing, fuzzing and benchmarking need, from
# Debian's packages; does nothing when everything is already there.
set -euo pipefail
packages=(
    # building
    cmake make g++ clang-14 libclang-rt-14-dev pkg-config clang-format
    libsqlite3-dev libpq-dev libmosquitto-dev nlohmann-json3-dev
    # reference documentation, man pages, packages
    doxygen groff dpkg-dev fakeroot file systemd
    # tests, fuzzing, benchmarks: real servers and tools, never mocks
    libgtest-dev libgmock-dev libbenchmark-dev sqlite3 iproute2 util-linux valgrind
    mosquitto mosquitto-clients postgresql tshark
    python3 python3-pytest python3-setuptools python3-pip python3-venv
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    # tshark asks whether non-root users may capture; the default (no) is right.
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
