#!/usr/bin/env bash
# What each Makefile command installs first: the demo, make install and make package only what
# they build and run with; make test the rest. Read from tools/install-deps.sh --list, and from
# make -n, which shows which list each command asks for. Usage: deps_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
fail() { echo "deps test: $*" >&2; exit 1; }

list() { "$src/tools/install-deps.sh" --list "$1"; }
has() { grep -qx "$2" <<<"$1"; }

test_only=(glusterfs-server glusterfs-client clang libclang-rt-14-dev libbenchmark-dev
           libgtest-dev libgmock-dev libvterm-dev strace lintian pkgconf man-db)
for target in build demo install package; do
    packages=$(list "$target")
    for p in cmake make g++; do has "$packages" "$p" || fail "$target lacks $p"; done
    for p in "${test_only[@]}"; do
        ! has "$packages" "$p" || fail "$target would install $p, which only the tests need"
    done
done
has "$(list demo)" tmux || fail "demo lacks tmux"
! has "$(list install)" tmux || fail "install would install tmux"
has "$(list package)" dpkg-dev || fail "package lacks dpkg-dev"

# make test installs the rest, and all that every other command installs.
all=$(list test)
for target in build demo install package release fuzz bench; do
    while read -r p; do has "$all" "$p" || fail "test lacks $p that $target installs"; done < <(list "$target")
done
for p in "${test_only[@]}" tmux dpkg-dev; do has "$all" "$p" || fail "test lacks $p"; done

# Each command asks for its own list and no other.
for pair in demo:demo programs:build install:install package:package test:test bench:bench \
    release:release build-fuzz:fuzz; do
    command=${pair%%:*} want=${pair#*:}
    asked=$(make -s -n -C "$src" "$command" BUILD=/nonexistent 2>/dev/null |
        grep -o 'install-deps.sh [a-z-]*' | sed 's/install-deps.sh //' | sort -u | tr '\n' ' ')
    case $command in
    test) [[ $asked == "fuzz test " ]] || fail "make test asks for: $asked" ;;
    *) [[ $asked == "$want " ]] || fail "make $command asks for: $asked (not $want)" ;;
    esac
done

# The dry run names only packages of the list, the ones not installed here.
while read -r p; do
    [[ -z $p ]] || has "$all" "$p" || fail "--dry-run names $p, not in the list"
done < <("$src/tools/install-deps.sh" --dry-run test)
"$src/tools/install-deps.sh" --list nothing-such >/dev/null 2>&1 && fail "an unknown target is taken"

echo "deps test: demo installs $(list demo | tr '\n' ' ')and make test the rest"
