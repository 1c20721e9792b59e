#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, when any is missing.
# As root it runs apt-get itself; otherwise it names the one command to run.
set -euo pipefail

packages=(cmake make g++ libgtest-dev libgmock-dev libvterm-dev libbenchmark-dev clang
          libclang-rt-14-dev tmux dpkg-dev glusterfs-server glusterfs-client)
# The fault-injection tests stop and fail the door from outside with strace.
packages+=(strace)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
