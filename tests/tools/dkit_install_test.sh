#!/usr/bin/env bash
# The kit as another door's author gets it: this build tree installed into a staging root as
# make install does (DESTDIR, a prefix), the kit's files checked there, a small door and
# dkit(3)'s example built against that root with find_package(dkit) and with pkg-config, and
# run, the same for the kit built and installed alone (cmake -S kit), and the door's own build
# taking the kit from the staging root (FENWOLD_INSTALLED_DKIT).
# Usage: dkit_install_test.sh BUILD_DIR VERSION [COMPILER FLAGS...] (the flags the kit was built
# with that a door linking it needs too: the sanitizers')
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "dkit install test: $*" >&2; exit 1; }

root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr/local >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }
lib=$(dirname "$(find "$root/usr/local" -name libdkit.a | head -n 1)")
[[ -f $lib/libdkit.a ]] || fail "no libdkit.a installed"
for f in "$root/usr/local/include/dkit/dkit.h" "$root/usr/local/include/dkit/version.h" \
    "$lib/pkgconfig/dkit.pc" "$lib/cmake/dkit/dkitConfig.cmake" \
    "$lib/cmake/dkit/dkitConfigVersion.cmake" "$root/usr/local/share/man/man3/dkit.3.gz"; do
    [[ -f $f ]] || fail "${f#"$root"} is not installed"
done
# The kit's private headers and the platform's stay in the source tree.
extra=$(find "$root/usr/local/include" -type f \( ! -path '*/include/dkit/*' -o -name 'platform*' \
    -o -name '*internal*' \))
[[ -z $extra ]] || fail "headers installed besides the kit's public ones: $extra"
grep -q "^prefix=/usr/local$" "$lib/pkgconfig/dkit.pc" || fail "dkit.pc does not name the prefix"
# The version macros the build generates are the one source's.
grep -q "^#define DKIT_VERSION \"$version\"$" "$root/usr/local/include/dkit/version.h" ||
    fail "version.h does not say $version"

"$here/dkit_consumer.sh" "$root" /usr/local "$work/consumer" "$version" "$@"

# The kit as a project of its own: kit/ configured, built and installed alone, and the same door
# and example built on that.
src=$(cd "$here/../.." && pwd)
sanitize=OFF
[[ $# -eq 0 ]] || sanitize=ON
cmake -S "$src/kit" -B "$work/kit" -DDKIT_WERROR=ON -DDKIT_SANITIZE=$sanitize >"$work/kit.log" 2>&1 &&
    cmake --build "$work/kit" -j"${FENWOLD_TEST_JOBS:-4}" >>"$work/kit.log" 2>&1 &&
    DESTDIR=$work/kit-root cmake --install "$work/kit" --prefix /usr/local >>"$work/kit.log" 2>&1 ||
    { cat "$work/kit.log" >&2; fail "the kit alone does not build and install"; }
"$here/dkit_consumer.sh" "$work/kit-root" /usr/local "$work/kit-consumer" "$version" "$@"

# Fenwold itself as a door built on the installed kit: its own build, the kit found through
# find_package(dkit) in the staging root alone (a kit built under the sanitizers wants the door
# built so too).
cmake -S "$src" -B "$work/door" -DFENWOLD_INSTALLED_DKIT=ON -DFENWOLD_TESTS=OFF -DFENWOLD_WERROR=ON \
    -DFENWOLD_SANITIZE=$sanitize -DCMAKE_PREFIX_PATH="$root/usr/local" >"$work/door.log" 2>&1 &&
    cmake --build "$work/door" --target fenwold -j"${FENWOLD_TEST_JOBS:-4}" >>"$work/door.log" 2>&1 ||
    { cat "$work/door.log" >&2; fail "the door does not build on the installed kit"; }
grep -q "^dkit_DIR:PATH=$root/usr/local/" "$work/door/CMakeCache.txt" ||
    fail "the door's build did not take the installed kit"
out=$("$work/door/fenwold" --version) || fail "the door built on the installed kit does not run"
[[ $out == *"(DKIT $version)" ]] || fail "the door built on the installed kit says: $out"
echo "dkit install test: the kit installs under a staging root, from this tree and alone; a door," \
    "dkit(3)'s example and Fenwold build against it"
