#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the component "python" into a fresh prefix and imports the package
# from there with the interpreter the tests use, loading the build's library.
set -eu
build=$1
python=$2
library=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --component python --prefix "$prefix" >/dev/null
init=$(find "$prefix" -path '*/jorvanel/__init__.py')
[ -n "$init" ] || { echo "jorvanel not installed"; exit 1; }
site=$(dirname "$(dirname "$init")")
[ -f "$site/jorvanel/py.typed" ] || { echo "py.typed not installed"; exit 1; }
cd "$prefix"
PYTHONPATH=$site JORVANEL_LIBRARY=$library PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import jorvanel, sys
assert jorvanel.__file__.startswith(sys.argv[1]), jorvanel.__file__
p = jorvanel.Packet([("tmp", b"\x15\x05")])
assert jorvanel.Packet.from_frame(p.to_frame()).tuples == [("tmp", b"\x15\x05")]
print("installed package works:", jorvanel.__file__)
' "$site"
