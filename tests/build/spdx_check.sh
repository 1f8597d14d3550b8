#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every tracked source file names its licence in an SPDX line near its top
# (within the first three lines, so after a shebang or a roff header).
# Source files: C, C++, CMake, shell, Python, Lua, roff pages, systemd units
# and their example settings, templates (*.in), and any file with a shebang.
# Usage: spdx_check.sh SOURCE_DIR
set -euo pipefail
cd "$1"
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "SKIP: $1 is not a git checkout; the tracked files are unknown"
    exit 0
fi
missing=0
checked=0
while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue
    case $file in
    *.c | *.cc | *.cpp | *.h | *.hpp | *.cmake | */CMakeLists.txt | CMakeLists.txt | *.sh | *.py | \
        *.lua | *.in | man/*.[1-8] | *.service | *.socket | *.timer | *.default | *.dox) ;;
    *) head -c2 "$file" | grep -q '^#!' || continue ;;
    esac
    checked=$((checked + 1))
    if ! head -n3 "$file" | grep -q 'SPDX-License-Identifier: MIT'; then
        echo "no SPDX-License-Identifier line: $file"
        missing=1
    fi
done < <(git ls-files -z)
echo "$checked source files checked"
exit $missing
