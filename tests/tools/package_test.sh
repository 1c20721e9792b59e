#!/usr/bin/env bash
# The Debian package of a build tree: made with CPack, unpacked into a temporary root (as dpkg
# would install it), and the programs run from there. Usage: package_test.sh BUILD_DIR VERSION
# DKIT_VERSION (the versions as CMakeLists.txt sets them)
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2 dkit_version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/fenwold_*.deb)
[[ -f ${debs[0]} ]] || fail "no .deb made"
deb=${debs[0]}

dpkg-deb --info "$deb" >"$work/info" || fail "dpkg-deb cannot read $deb"
grep -q '^ Package: fenwold$' "$work/info" || fail "wrong package name"
grep -qx " Version: $version" "$work/info" || fail "wrong version"
# The door needs the C library and nothing of the C++ runtime.
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libc6* ]] || fail "Depends lacks libc6: $depends"

root=$work/root
dpkg-deb --extract "$deb" "$root"
for f in usr/bin/fenwold usr/bin/fenwold-host usr/bin/fenwold-admin usr/share/man/man1/fenwold.1.gz \
         usr/share/man/man1/fenwold-host.1.gz usr/share/man/man1/fenwold-admin.1.gz \
         usr/share/doc/fenwold/copyright \
         usr/share/doc/fenwold/changelog.gz usr/share/doc/fenwold/host-interface.md; do
    [[ -e $root/$f ]] || fail "$f is not in the package"
done
# The installed README speaks of the programs as installed, not of a source tree.
readme=$root/usr/share/doc/fenwold/README.md
[[ -f $readme ]] || fail "the package has no README"
! grep -n 'build/fenwold\|make demo' "$readme" >&2 || fail "the installed README speaks of the source tree"
grep -q 'host-interface.md' "$readme" || fail "the installed README does not point to host-interface.md"
out=$("$root/usr/bin/fenwold" --version) || fail "fenwold --version failed"
[[ $out == "fenwold $version (DKIT $dkit_version)" ]] || fail "fenwold --version said: $out"
out=$("$root/usr/bin/fenwold-host" --version) || fail "fenwold-host --version failed"
[[ $out == "fenwold-host $version" ]] || fail "fenwold-host --version said: $out"
out=$("$root/usr/bin/fenwold-admin" --version) || fail "fenwold-admin --version failed"
[[ $out == "fenwold-admin $version" ]] || fail "fenwold-admin --version said: $out"
if command -v man >/dev/null; then
    grep -q 'SBBSNODE' <<<"$(MANWIDTH=80 man -l "$root/usr/share/man/man1/fenwold.1.gz" 2>/dev/null)" ||
        fail "man cannot render fenwold(1)"
fi
# make install's way: a prefix of the sysop's choice under a staging root.
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/fenwold >/dev/null
for f in bin/fenwold bin/fenwold-host bin/fenwold-admin share/man/man1/fenwold.1.gz \
         share/man/man1/fenwold-host.1.gz share/man/man1/fenwold-admin.1.gz; do
    [[ -e $work/stage/opt/fenwold/$f ]] || fail "install left out $f"
done
out=$("$work/stage/opt/fenwold/bin/fenwold" --version) || fail "the installed door does not run"

echo "package test: $(basename "$deb") installs and runs"
