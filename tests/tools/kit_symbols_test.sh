#!/usr/bin/env bash
# Every symbol the kit's library defines for a door to link against lies in namespace dkit or
# starts with dkit_ or DKIT_, so that the kit never takes a name of the door's or of another
# library's. Usage: kit_symbols_test.sh LIBDKIT NM
set -euo pipefail
lib=$1
nm=${2:-nm}
[ -f "$lib" ] || { echo "kit symbols test: no $lib" >&2; exit 1; }
# Global definitions only (upper-case kinds; U is a reference, not a definition).
# A weak definition of the standard library's own inline code (an unoptimised build keeps them,
# placement new among them) is merged with every other copy and is the library's name, not the
# kit's.
outside=$("$nm" -C --defined-only "$lib" | awk 'NF >= 3 && $2 ~ /^[A-TV-Z]$/ {
    kind = $2; $1 = ""; $2 = ""; sub(/^ +/, "");
    if ((kind == "W" || kind == "V") && ($0 ~ /^(std::|__gnu_cxx::|operator new\(unsigned long, void\*\))/)) next;
    print }' |
    grep -Ev '^(dkit::|dkit_|DKIT_|guard variable for dkit::)' |
    # A sanitizer build's indicator of each of the kit's variables (not in an installed library).
    grep -Ev '^__odr_asan\._ZN4dkit' | sort -u || true)
if [ -n "$outside" ]; then
    echo "kit symbols test: $lib defines names outside dkit:" >&2
    echo "$outside" >&2
    exit 1
fi
count=$("$nm" --defined-only "$lib" | awk 'NF >= 3 && $2 ~ /^[A-TV-Z]$/' | wc -l)
[ "$count" -gt 50 ] || { echo "kit symbols test: only $count symbols read from $lib" >&2; exit 1; }
