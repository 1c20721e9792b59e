#!/usr/bin/env bash
# A target linked as the door is (the kit's library and its public header) cannot include the
# platform's header or the kit's own: each check target must fail to compile, and for that
# reason. Usage: door_include_test.sh BUILD_DIR TARGET...
set -uo pipefail
build=$1
shift
for target in "$@"; do
    out=$(cmake --build "$build" --target "$target" 2>&1)
    if [ $? -eq 0 ]; then
        echo "door include test: $target compiled: a door can include a private header" >&2
        exit 1
    fi
    if ! grep -q 'No such file or directory' <<<"$out"; then
        echo "door include test: $target failed for another reason:" >&2
        echo "$out" >&2
        exit 1
    fi
done
