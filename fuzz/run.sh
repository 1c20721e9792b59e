#!/usr/bin/env bash
# Runs every fuzz target for a bounded time: first over its saved reproducers (which must pass),
# then from its seed corpus. New inputs go into the build directory, never into the repository.
# A crash, a hang or a sanitizer report fails the run; the input is kept under <build>/fuzz/
# artifacts/ and should be copied to fuzz/regressions/<target>/ once understood.
#   fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET
set -uo pipefail

build=$(cd "${1:?build directory}" && pwd) # the targets work in a directory of their own
seconds=${2:?seconds per target}
src=$(cd "$(dirname "$0")" && pwd)
out="$build/fuzz"
jobs=$(nproc)

# Leak reports are of no use in the targets whose runs end the way the door ends (see
# fuzz_transfer.cpp); the others keep them.
options=(-timeout=20 -rss_limit_mb=2048 -print_final_stats=1)

run_target() {
    local target=$1 name=${1#fuzz_}
    local bin="$out/$target" work="$out/work/$name" art="$out/artifacts/$name/"
    mkdir -p "$work" "$art"
    local max_len=4096
    [ "$name" = mailbox ] && max_len=40000
    if [ -d "$src/regressions/$name" ] && [ -n "$(ls -A "$src/regressions/$name")" ]; then
        "$bin" "${options[@]}" "$src/regressions/$name"/* >"$out/logs/$name.regressions.log" 2>&1 ||
            { echo "FAIL $name: a saved reproducer fails again (see $out/logs/$name.regressions.log)"; return 1; }
    fi
    "$bin" "${options[@]}" -max_len=$max_len -max_total_time="$seconds" \
        -artifact_prefix="$art" "$work" "$src/corpus/$name" >"$out/logs/$name.log" 2>&1
    local rc=$?
    if [ $rc -ne 0 ]; then
        echo "FAIL $name (exit $rc): see $out/logs/$name.log and $art"
        grep -m5 -E "ERROR|SUMMARY|invariant|Deadly|timeout" "$out/logs/$name.log" | sed 's/^/    /'
        return 1
    fi
    echo "ok   $name: $(grep -m1 -oE 'stat::number_of_executed_units: *[0-9]+' "$out/logs/$name.log" |
        grep -oE '[0-9]+') inputs in ${seconds}s"
}

mkdir -p "$out/logs"
targets=()
for bin in "$out"/fuzz_*; do
    [ -x "$bin" ] && [ -f "$bin" ] && targets+=("$(basename "$bin")")
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $out"; exit 1; }

echo "Fuzzing ${#targets[@]} targets, ${seconds}s each..."
failed=0
pids=()
for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
    run_target "$t" &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
