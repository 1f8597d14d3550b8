#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every page in man/ renders with groff without a single warning, and has
# the sections a reader looks for.
# Usage: man_check.sh SOURCE_DIR
set -euo pipefail
command -v groff >/dev/null || { echo "SKIP: groff is not installed (Debian package groff)"; exit 0; }
status=0
pages=0
for page in "$1"/man/*; do
    [ -f "$page" ] || continue
    pages=$((pages + 1))
    out=$(groff -man -ww -z "$page" 2>&1) || true
    if [ -n "$out" ]; then
        echo "$page:"; echo "$out"; status=1
    fi
    for section in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
        grep -q "^\.SH \"\{0,1\}$section" "$page" || { echo "$page: no $section section"; status=1; }
    done
done
[ "$pages" -gt 0 ] || { echo "no page in $1/man"; exit 1; }
echo "$pages pages checked"
exit $status
