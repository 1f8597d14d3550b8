#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every ELF file built in the build tree and every one installed from it has
# a RUNPATH (or RPATH) whose elements are all absolute or $ORIGIN-relative:
# an empty element, or a relative one, makes the dynamic loader search the
# working directory, so that a library planted there would be loaded.
# Usage: runpath_check.sh BUILD_DIR
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null

bad=0
checked=0
check_tree() {
    while IFS= read -r -d '' file; do
        # Executables and shared objects only; object files have no
        # dynamic section.
        type=$(readelf -h "$file" 2>/dev/null | awk '/^ *Type:/ {print $2}') || true
        case $type in EXEC | DYN) ;; *) continue ;; esac
        checked=$((checked + 1))
        paths=$(readelf -d "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
        [ -n "$paths" ] || continue
        while IFS= read -r list; do
            # Split on ':' keeping empty elements, also a leading or trailing one.
            IFS=: read -r -a elements <<<"$list:"
            for element in "${elements[@]}"; do
                case $element in
                /* | '$ORIGIN' | '$ORIGIN/'*) ;;
                *) echo "bad RUNPATH element '$element' in '$list': $file"; bad=1 ;;
                esac
            done
        done <<<"$paths"
    done < <(find "$1" -path '*/CMakeFiles' -prune -o -type f -print0)
}
check_tree "$build_dir"
check_tree "$work/prefix"
echo "$checked ELF files checked"
[ "$checked" -gt 0 ] || { echo "no ELF file found"; exit 1; }
exit $bad
