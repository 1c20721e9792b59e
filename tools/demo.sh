#!/usr/bin/env bash
# Makes a fresh sample board in demo-board/ and runs the door on node 1 for Alice Smith, on this
# terminal, the way the host would. Without a terminal the door ends at the end of its input.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$repo/$build ;; esac
host=$build/fenwold-host
door=$build/fenwold
board=${FENWOLD_DEMO_BOARD:-$repo/demo-board} # tests put it elsewhere
for program in "$host" "$door"; do
    [[ -x $program ]] || { echo "demo: $program is missing; run make first" >&2; exit 1; }
done

rm -rf "$board"
"$host" create "$board" --from "$repo/samples/demo-board.txt"
"$host" users "$board"
echo
echo "Starting the door for Alice Smith on node 1 (other nodes: $host run $board --node 2 --user 'Bob Jones')."
echo
status=0
"$host" run "$board" --node 1 --user "Alice Smith" --door "$door" || status=$?
echo
echo "The door ended with exit code $status. The users now:"
"$host" users "$board"
