#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The systemd units, as installed from the build tree, pass
# `systemd-analyze verify` without a message, and each keeps the sandbox and
# settings every unit of the project has.
# Usage: systemd_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir=$1
source_dir=$2
units=("$source_dir"/systemd/*.service)
[ -f "${units[0]}" ] || { echo "no unit in $source_dir/systemd"; exit 1; }

status=0
for unit in "${units[@]}"; do
    name=$(basename "$unit" .service)
    for line in 'Restart=on-failure' 'DynamicUser=yes' 'ProtectSystem=strict' 'NoNewPrivileges=yes' \
        'RestrictAddressFamilies=AF_INET AF_UNIX' "EnvironmentFile=-/etc/default/$name"; do
        grep -q "^$line" "$unit" || { echo "$unit: no '$line'"; status=1; }
    done
    [ -f "$source_dir/systemd/$name.default" ] || { echo "no example settings $name.default"; status=1; }
done

if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed (Debian package systemd); only the settings were checked"
    exit $status
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/usr" --component tools >/dev/null
mkdir "$work/units"
# The units name their program in /usr/bin or without a directory (systemd
# then finds it in /usr/local/bin or /usr/bin); here it is in the temporary
# prefix.
for unit in "$work"/usr/lib/systemd/system/*.service; do
    sed "s|^ExecStart=\([^ ]*/\)\{0,1\}\([A-Za-z0-9_.-]*\)|ExecStart=$work/usr/bin/\2|" "$unit" \
        >"$work/units/$(basename "$unit")"
done
if ! out=$(MANPATH=$work/usr/share/man timeout 120 systemd-analyze verify "$work"/units/*.service 2>&1); then
    if echo "$out" | grep -qiE 'system has not been booted|failed to (connect|initialize)|not supported'; then
        echo "SKIP: systemd-analyze verify cannot run in this container: $out"
        exit $status
    fi
    echo "$out"; exit 1
fi
[ -z "$out" ] || { echo "$out"; exit 1; }
echo "${#units[@]} units verified"
exit $status
