#!/usr/bin/env bash
# Installs the Debian packages that one of the Makefile's commands needs, when any is missing.
# As root it runs apt-get itself; otherwise it names the one command to run.
#
#   tools/install-deps.sh [TARGET]          TARGET: build, demo, install, package, release,
#                                           fuzz, bench or test (the default: everything)
#   tools/install-deps.sh --list TARGET     prints the packages TARGET needs, one a line
#   tools/install-deps.sh --dry-run TARGET  prints the ones of them not installed here
#
# A package that brings a service (glusterfs-server: glusterd) does not leave it enabled or
# running: the cluster test starts glusterd itself when none runs, and stops it afterwards.
set -euo pipefail

mode=install
case ${1:-} in
--list) mode=list; shift ;;
--dry-run) mode=dry-run; shift ;;
esac
target=${1:-test}

# The door and the stand-in: a compiler, CMake and make.
programs=(cmake make g++)
# The test suite's libraries: GoogleTest and the terminal emulator that reads the door's screen.
suite=(libgtest-dev libgmock-dev libvterm-dev telnet)
# clang builds the fuzz targets (with libFuzzer) and one of the release builds.
clang=(clang libclang-rt-14-dev)
# cpack's Debian packages: dpkg-shlibdeps for the dependencies, file to find the programs.
packaging=(dpkg-dev file)

case $target in
build | install) packages=("${programs[@]}") ;;
demo) packages=("${programs[@]}" tmux) ;;
package) packages=("${programs[@]}" "${packaging[@]}") ;;
release) packages=("${programs[@]}" "${suite[@]}" "${clang[@]}") ;;
fuzz) packages=("${programs[@]}" "${clang[@]}") ;;
bench) packages=("${programs[@]}" "${suite[@]}" libbenchmark-dev) ;;
test)
    # Everything: the demo's and the package's tests run inside the suite, strace stops the door
    # at its system calls, lintian checks the packages, pkg-config and man build a door on the
    # installed kit and render its page, and the cluster test runs a GlusterFS
    # volume (it needs root and /dev/fuse, and says so when it cannot run); the three-machine
    # test delays links with vde2's switch and wirefilter, cuts them with nftables and makes its
    # machines with iproute2's network namespaces.
    packages=("${programs[@]}" "${suite[@]}" "${clang[@]}" "${packaging[@]}" tmux
              libbenchmark-dev strace lintian pkgconf man-db glusterfs-server glusterfs-client
              vde2 nftables iproute2 python3)
    ;;
*)
    echo "install-deps.sh: no target \"$target\" (build, demo, install, package, release, fuzz," \
        "bench or test)" >&2
    exit 2
    ;;
esac

if [[ $mode == list ]]; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [[ $mode == dry-run ]]; then
    ((${#missing[@]} == 0)) || printf '%s\n' "${missing[@]}"
    exit 0
fi
((${#missing[@]} == 0)) && exit 0

if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi

# The services that packages bring, and whether each was enabled and running before.
declare -A services=([glusterfs-server]="glusterd.service glustereventsd.service")
units=()
for p in "${missing[@]}"; do
    [[ -n ${services[$p]:-} ]] && units+=(${services[$p]})
done
declare -A was_enabled was_active
if ((${#units[@]})) && command -v systemctl >/dev/null; then
    for u in "${units[@]}"; do
        was_enabled[$u]=$(systemctl is-enabled "$u" 2>/dev/null || true)
        was_active[$u]=$(systemctl is-active "$u" 2>/dev/null || true)
    done
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

if ((${#units[@]})) && command -v systemctl >/dev/null; then
    for u in "${units[@]}"; do
        if [[ ${was_active[$u]} != active ]] && systemctl is-active --quiet "$u" 2>/dev/null; then
            systemctl stop "$u" 2>/dev/null || true
        fi
        if [[ ${was_enabled[$u]} != enabled ]] && systemctl is-enabled --quiet "$u" 2>/dev/null; then
            systemctl disable --quiet "$u" 2>/dev/null || true
            echo "install-deps.sh: left $u disabled, as it was (the cluster test starts it itself)"
        fi
    done
fi
