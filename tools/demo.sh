#!/usr/bin/env bash
# Runs the door for a caller on node 1 of a bundled sample board.
set -euo pipefail
build=${1:-build}
echo "The demo board is not ready yet; starting the door directly."
exec "$build/fenwold"
