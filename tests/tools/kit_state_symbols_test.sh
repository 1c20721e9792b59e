#!/usr/bin/env bash
# The kit keeps its per-run state in one session object: the kit's library has no other writable
# data than the few records named here, each of which says in its header why it is not part of
# the session. A new variable at file scope or a function-level static fails this test.
# Usage: kit_state_symbols_test.sh LIBDKIT NM
set -euo pipefail
lib=$1
nm=${2:-nm}
[ -f "$lib" ] || { echo "kit state test: no $lib" >&2; exit 1; }
allowed='dkit::current_session
dkit::plat_current
dkit::plat_process
dkit::(anonymous namespace)::thread_cache'
# Writable data: .data, .bss and their thread-local forms; .data.rel.ro is written once, by the
# loader. A sanitizer build's own bookkeeping of each variable is not the kit's.
found=$("$nm" -C -f sysv --defined-only "$lib" 2>/dev/null | awk -F'|' '
    { name = $1; sub(/ +$/, "", name); sec = $7; gsub(/ /, "", sec) }
    sec ~ /^\.(data|bss|tdata|tbss)(\.|$)/ && sec !~ /^\.data\.rel\.ro/ { print name }' |
    grep -Ev '^(__odr_asan|__asan|__ubsan|__sancov|\.L)' | sort -u)
echo "writable data in $lib:"
echo "$found" | sed 's/^/  /'
extra=$(comm -23 <(echo "$found") <(echo "$allowed" | sort -u))
if [ -n "$extra" ]; then
    echo "kit state test: writable data outside the session:" >&2
    echo "$extra" | sed 's/^/  /' >&2
    exit 1
fi
echo "$found" | grep -qx 'dkit::current_session' ||
    { echo "kit state test: no dkit::current_session in $lib" >&2; exit 1; }
