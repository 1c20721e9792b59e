#!/usr/bin/env bash
# The example door as a door's author builds it against an installed kit: this build tree
# installed into a staging root (DESTDIR, prefix /usr/local), the example's sources copied out of
# the kit's installed documents (they must be the source tree's), then built twice, with its own
# CMakeLists.txt (find_package(dkit VERSION) of the installed kit's version) into
# WORK/cmake/whoshere and with pkg-config and the compiler alone into WORK/pkg-config/whoshere.
# Usage: example_door_build.sh SOURCE_DIR BUILD_DIR WORK [COMPILER FLAGS...] (the flags the kit
# was built with that a door linking it needs too: the sanitizers')
set -euo pipefail
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$3
shift 3
flags=("$@")
fail() { echo "example door build: $*" >&2; exit 1; }
mkdir -p "$work"
root=$work/root
prefix=/usr/local

DESTDIR=$root cmake --install "$build" --prefix $prefix >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }

installed=$root$prefix/share/doc/libdkit-dev/examples/whoshere
[[ -d $installed ]] || fail "the kit installs no example door in ${installed#"$root"}"
diff -r "$source/examples/whoshere" "$installed" >&2 ||
    fail "the installed example is not the source tree's"
cp -r "$installed" "$work/whoshere"
version=$(sed -n 's/^#define DKIT_VERSION "\(.*\)"$/\1/p' "$root$prefix/include/dkit/version.h")
grep -q "find_package(dkit $version REQUIRED)" "$work/whoshere/CMakeLists.txt" ||
    fail "the example does not ask for the kit's version $version"

# The example's own CMakeLists.txt, finding the staged kit through CMAKE_PREFIX_PATH alone.
cmake -S "$work/whoshere" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root$prefix" \
    -DCMAKE_CXX_FLAGS="-Werror ${flags[*]}" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "the example's configure with find_package(dkit) failed"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "the example does not build with find_package(dkit)"; }
[[ -x $work/cmake/whoshere ]] || fail "find_package build made no $work/cmake/whoshere"

# pkg-config: the staged root is the system root to it, so its paths land under ROOT.
pcdir=$(dirname "$(find "$root$prefix" -name dkit.pc -path '*/pkgconfig/*' | head -n 1)")
[[ -f $pcdir/dkit.pc ]] || fail "no dkit.pc under $root$prefix"
export PKG_CONFIG_PATH=$pcdir PKG_CONFIG_LIBDIR=$pcdir PKG_CONFIG_SYSROOT_DIR=$root
read -r -a pc <<<"$(pkg-config --cflags --libs dkit)"
mkdir -p "$work/pkg-config"
"${CXX:-c++}" -std=c++20 -Wall -Wextra -Wshadow -Werror "${flags[@]}" \
    "$work/whoshere/whoshere.cpp" "${pc[@]}" -o "$work/pkg-config/whoshere" \
    2>"$work/pkg-config.log" ||
    { cat "$work/pkg-config.log" >&2; fail "the example does not build with: ${pc[*]}"; }
echo "example door build: the installed example built with find_package(dkit $version) and with" \
    "pkg-config (${pc[*]})"
