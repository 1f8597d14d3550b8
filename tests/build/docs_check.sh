#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The API reference builds without a single doxygen warning: every public
# symbol documented, every parameter and result of a C function described,
# every reference resolved. Both passes of the docs target run into a
# temporary directory.
# Usage: docs_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
if ! command -v doxygen >/dev/null; then
    echo "SKIP: doxygen is not installed (Debian package doxygen); the API reference is not checked"
    exit 77
fi
status=0
# Doxygen reports undocumented functions and macros only in files that carry
# a @file comment: a header without one would pass unchecked.
for header in "$src"/include/libjorvanel/*.h "$src"/include/libjorvanel/*.hpp "$src"/cmake/version.h.in; do
    grep -q '@file' "$header" || { echo "$header: no @file comment, so doxygen checks none of it"; status=1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for pass in Doxyfile Doxyfile-c; do
    log=$tmp/$pass.log
    # Tags given after the configuration override it.
    if ! { cat "$build/docs/$pass"; echo "OUTPUT_DIRECTORY = $tmp/$pass"; echo "WARN_LOGFILE = $log"; } |
        doxygen - >"$tmp/$pass.out" 2>&1 || [ -s "$log" ]; then
        echo "doxygen ($pass) reported:"
        cat "$log" "$tmp/$pass.out" 2>/dev/null || true
        status=1
    fi
done
[ -f "$tmp/Doxyfile/html/index.html" ] || { echo "no HTML written"; status=1; }
for page in threads errors; do
    compgen -G "$tmp/Doxyfile/html/*$page.html" >/dev/null || { echo "no page $page"; status=1; }
done
[ $status -ne 0 ] || echo "API reference: no warning"
exit $status
