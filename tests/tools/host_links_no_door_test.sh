#!/usr/bin/env bash
# The host stand-in links nothing of the door's: no symbol that the door's libraries define is
# defined in it. Usage: host_links_no_door_test.sh FENWOLD_HOST NM DOOR_LIBRARY...
set -euo pipefail
host=$1
nm=$2
shift 2
[ -f "$host" ] || { echo "host links test: no $host" >&2; exit 1; }
# Global definitions of the door's own code: text and data (weak ones are the C++ library's).
door=$("$nm" --defined-only "$@" 2>/dev/null | awk 'NF >= 3 && $2 ~ /^[TDBR]$/ { print $3 }' | sort -u)
[ -n "$door" ] || { echo "host links test: no symbols read from $*" >&2; exit 1; }
mine=$("$nm" --defined-only "$host" | awk 'NF >= 3 { print $3 }' | sort -u)
shared=$(comm -12 <(echo "$door") <(echo "$mine"))
if [ -n "$shared" ]; then
    echo "host links test: $host holds the door's code:" >&2
    echo "$shared" | head -20 >&2
    exit 1
fi
