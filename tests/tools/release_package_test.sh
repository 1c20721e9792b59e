#!/usr/bin/env bash
# What a sysop and a distribution get: `make install` leaves stripped, hardened Release
# binaries, and lintian passes the package that `make package` builds from them, at its default
# level and with --pedantic (the findings the design's own text requires are overridden, each
# with its reason), on both packages, fenwold and libdkit-dev, whose contents are checked too. Usage: release_package_test.sh SOURCE_DIR. Exit 77: lintian is missing.
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "release package test: $*" >&2; exit 1; }

command -v lintian >/dev/null || { echo "release package test: lintian is not installed"; exit 77; }
build=$work/build
stage=$work/stage
jobs=${FENWOLD_TEST_JOBS:-4}

make -s -C "$src" install PACKAGE_BUILD="$build" DESTDIR="$stage" PREFIX=/opt/fenwold \
    JOBS="$jobs" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "make install failed"; }
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" || fail "make install built no Release"

for program in fenwold fenwold-host fenwold-admin; do
    bin=$stage/opt/fenwold/bin/$program
    [[ -x $bin ]] || fail "make install left out $program"
    sections=$(readelf -S -W "$bin")
    ! grep -q '\.symtab' <<<"$sections" || fail "$program is not stripped"
    ! grep -q '\.debug_' <<<"$sections" || fail "$program holds debugging information"
    [[ $(readelf -h "$bin" | awk '/Type:/ { print $2 }') == DYN ]] || fail "$program is no PIE"
    # (Read whole before grep -q: pipefail would take an early grep's SIGPIPE for a failure.)
    grep -q GNU_RELRO <<<"$(readelf -l -W "$bin")" || fail "$program has no RELRO"
    grep -q BIND_NOW <<<"$(readelf -d -W "$bin")" || fail "$program does not bind at once"
done
# _FORTIFY_SOURCE: the stand-in calls the C library's checked functions. (The door's C library
# is linked in, so its calls are not seen from outside; it is built with the same flags.)
grep -q '__[a-z]*_chk' <<<"$(readelf --dyn-syms -W "$stage/opt/fenwold/bin/fenwold-host")" ||
    fail "fenwold-host calls none of the checked functions: no _FORTIFY_SOURCE"
grep -q -- '-D_FORTIFY_SOURCE=2' "$build/compile_commands.json" || fail "the build has no _FORTIFY_SOURCE"
for f in share/man/man1/fenwold.1.gz share/man/man1/fenwold-host.1.gz \
    share/man/man1/fenwold-admin.1.gz share/doc/fenwold/copyright \
    share/doc/fenwold/host-interface.md; do
    [[ -f $stage/opt/fenwold/$f ]] || fail "make install left out $f"
done
grep -q '^usage: fenwold' <<<"$("$stage/opt/fenwold/bin/fenwold" --help)" ||
    fail "the installed door has no --help"

make -s -C "$src" package PACKAGE_BUILD="$build" JOBS="$jobs" >"$work/package.log" 2>&1 ||
    { cat "$work/package.log" >&2; fail "make package failed"; }
debs=("$build"/*.deb)
[[ -f ${debs[0]} ]] || fail "make package made no .deb"
names=$(for deb in "${debs[@]}"; do dpkg-deb --field "$deb" Package; done | sort | tr '\n' ' ')
[[ $names == "fenwold libdkit-dev " ]] || fail "make package made: $names(not fenwold and libdkit-dev)"

# libdkit-dev: the kit's header, library, dkit.pc, CMake package and dkit(3), and a door builds
# against the package's files both ways.
dev=$(ls "$build"/libdkit-dev_*.deb)
dpkg-deb --extract "$dev" "$work/dev"
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
for f in usr/include/dkit/dkit.h usr/include/dkit/version.h "usr/lib/$arch/libdkit.a" \
    "usr/lib/$arch/pkgconfig/dkit.pc" "usr/lib/$arch/cmake/dkit/dkitConfig.cmake" \
    "usr/lib/$arch/cmake/dkit/dkitConfigVersion.cmake" "usr/lib/$arch/cmake/dkit/dkitTargets.cmake" \
    usr/share/man/man3/dkit.3.gz usr/share/doc/libdkit-dev/copyright \
    usr/share/doc/libdkit-dev/changelog.gz usr/share/doc/libdkit-dev/examples/whoshere/CMakeLists.txt \
    usr/share/doc/libdkit-dev/examples/whoshere/whoshere.cpp; do
    [[ -f $work/dev/$f ]] || fail "libdkit-dev lacks $f"
done
grep -qx 'prefix=/usr' "$work/dev/usr/lib/$arch/pkgconfig/dkit.pc" || fail "dkit.pc of the package is not for /usr"
# The door's files are fenwold's alone.
! dpkg-deb --contents "$dev" | grep -E 'usr/bin|man1' >&2 || fail "libdkit-dev holds the door's files"
page=$(MANWIDTH=80 man -l "$work/dev/usr/share/man/man3/dkit.3.gz" 2>"$work/man.err") ||
    { cat "$work/man.err" >&2; fail "man cannot render dkit(3)"; }
[[ ! -s $work/man.err ]] || { cat "$work/man.err" >&2; fail "man warns on dkit(3)"; }
for words in 'dkit::nopen' 'dkit::put_text' 'dkit::DoorContext' 'find_package(dkit' \
    'pkg-config --cflags --libs dkit' 'LIFECYCLE' 'LINE EDITOR' 'MULTINODE'; do
    grep -qF -- "$words" <<<"$page" || fail "dkit(3) does not speak of $words"
done
version=$(sed -n 's/^#define DKIT_VERSION "\(.*\)"$/\1/p' "$work/dev/usr/include/dkit/version.h")
# The package is of the kit's version, fenwold of the door's.
[[ $(dpkg-deb --field "$dev" Version) == "$version" ]] ||
    fail "libdkit-dev is version $(dpkg-deb --field "$dev" Version), the kit $version"
door_version=$("$stage/opt/fenwold/bin/fenwold" --version | sed -n 's/^fenwold \([^ ]*\) .*/\1/p')
[[ $(dpkg-deb --field "$build"/fenwold_*.deb Version) == "$door_version" ]] ||
    fail "the fenwold package is not of the door's version $door_version"
"$src/tests/tools/dkit_consumer.sh" "$work/dev" /usr "$work/consumer" "$version" >"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log" >&2; fail "no door builds against libdkit-dev"; }
for deb in "${debs[@]}"; do
    for level in default pedantic; do
        flags=(--fail-on error,warning)
        [[ $level == pedantic ]] && flags=(--pedantic --info --fail-on error,warning,info,pedantic)
        if ! lintian "${flags[@]}" "$deb" >"$work/lintian.out" 2>"$work/lintian.err"; then
            cat "$work/lintian.out" "$work/lintian.err" >&2
            fail "lintian ($level) finds fault with $(basename "$deb")"
        fi
        # Nothing but overridden findings (O:) and notes may remain.
        if grep -E '^[EWIPX]: ' "$work/lintian.out" >&2; then
            fail "lintian ($level) reports the above on $(basename "$deb")"
        fi
    done
done
echo "release package test: stripped, hardened Release binaries; lintian passes ${names% }; a door builds on libdkit-dev"
