#!/usr/bin/env bash
# Builds the small door in dkit_consumer/ against a kit installed under ROOT (a staging root:
# the files are in ROOT/PREFIX), twice: with CMake's find_package(dkit) and with pkg-config and
# the compiler alone; runs both and checks what they print. The version the package claims is
# checked against VERSION, and a door asking for the next major version must not find it.
# Usage: dkit_consumer.sh ROOT PREFIX WORK VERSION [COMPILER FLAGS...]
set -euo pipefail
root=$1 prefix=$2 work=$3 version=$4
shift 4
flags=("$@")
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "dkit consumer: $*" >&2; exit 1; }
mkdir -p "$work"

expected="DKIT v$version: 1,234,567 credits; visible 5; node user 513 flags 0804; hex 1F2E"
run() {
    local out
    out=$("$1") || fail "the door built with $2 failed"
    [[ $out == "$expected" ]] || fail "the door built with $2 printed: $out"
}

# find_package, the installed package found through CMAKE_PREFIX_PATH alone.
cmake_flags=(-DCMAKE_PREFIX_PATH="$root$prefix" -DCMAKE_CXX_FLAGS="${flags[*]}")
cmake -S "$here/dkit_consumer" -B "$work/cmake" "${cmake_flags[@]}" -DDKIT_WANTED="$version" \
    >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "find_package(dkit $version) failed"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "the find_package door does not build"; }
run "$work/cmake/consumer_door" find_package
major=${version%%.*}
if cmake -S "$here/dkit_consumer" -B "$work/cmake-next" "${cmake_flags[@]}" \
    -DDKIT_WANTED=$((major + 1)).0 >"$work/next.log" 2>&1; then
    fail "find_package(dkit $((major + 1)).0) took version $version"
fi

# pkg-config: the staged root is the system root to it, so its paths land under ROOT.
pcdir=$(dirname "$(find "$root$prefix" -name dkit.pc -path '*/pkgconfig/*' | head -n 1)")
[[ -f $pcdir/dkit.pc ]] || fail "no dkit.pc under $root$prefix"
export PKG_CONFIG_PATH=$pcdir PKG_CONFIG_LIBDIR=$pcdir PKG_CONFIG_SYSROOT_DIR=$root
[[ $(pkg-config --modversion dkit) == "$version" ]] || fail "dkit.pc says $(pkg-config --modversion dkit)"
read -r -a pc <<<"$(pkg-config --cflags --libs dkit)"
"${CXX:-c++}" -std=c++20 -Wall -Wextra -Wshadow -Werror "${flags[@]}" "$here/dkit_consumer/door.cpp" \
    "${pc[@]}" -o "$work/pkg-config-door" 2>"$work/pkg-config.log" ||
    { cat "$work/pkg-config.log" >&2; fail "the door does not build with: ${pc[*]}"; }
run "$work/pkg-config-door" pkg-config

# dkit(3)'s EXAMPLES as its reader types them in: the door and its CMakeLists.txt from the page
# installed here, built both ways, run in local mode.
page=$(find "$root$prefix" -name dkit.3.gz -path '*/man3/*' | head -n 1)
[[ -f $page ]] || fail "no dkit(3) under $root$prefix"
mkdir -p "$work/hello"
gzip -dc "$page" | awk -v dir="$work/hello" '
    /^\.SH / { examples = ($0 == ".SH EXAMPLES") }
    examples && /^\.EX/ { block++; copying = 1; next }
    examples && /^\.EE/ { copying = 0 }
    copying && block == 1 { print > (dir "/hello.cpp.man") }
    copying && block == 2 { print > (dir "/CMakeLists.txt.man") }'
for f in hello.cpp CMakeLists.txt; do
    [[ -s $work/hello/$f.man ]] || fail "dkit(3) shows no $f in EXAMPLES"
    sed -e 's/\\e/\\/g' -e 's/\\-/-/g' "$work/hello/$f.man" >"$work/hello/$f"
done
grep -qx "find_package(dkit $version REQUIRED)" "$work/hello/CMakeLists.txt" ||
    fail "dkit(3)'s example does not ask for dkit $version"
cmake -S "$work/hello" -B "$work/hello/build" "${cmake_flags[@]}" >"$work/hello.log" 2>&1 &&
    cmake --build "$work/hello/build" >>"$work/hello.log" 2>&1 ||
    { cat "$work/hello.log" >&2; fail "dkit(3)'s example does not build with its CMakeLists.txt"; }
"${CXX:-c++}" -std=c++20 -Wall -Wextra -Wshadow -Werror "${flags[@]}" "$work/hello/hello.cpp" \
    "${pc[@]}" -o "$work/hello/hello-pkg-config" 2>"$work/hello.log" ||
    { cat "$work/hello.log" >&2; fail "dkit(3)'s example does not build with pkg-config"; }
for door in "$work/hello/build/hello" "$work/hello/hello-pkg-config"; do
    # A line that stays open until the key that ends the pause.
    out=$(cd "$work/hello" && { sleep 1; printf x; } | HELLO_LOCAL=1 "$door" 2>&1) ||
        fail "dkit(3)'s example ended with $?: $out"
    [[ $out == *"Hello, Sysop!"* ]] || fail "dkit(3)'s example said: $out"
done

echo "dkit consumer: a door and dkit(3)'s example built with find_package and with pkg-config" \
    "(${pc[*]}), and ran"
