#!/usr/bin/env bash
# The Debian package, end to end: built in build-package/ from a clean Release
# build, its control data checked, installed with dpkg -i, the installed
# /usr/bin/ctlsync run on a copy of the installed example and compared with
# examples/expected/control.fle, the installed manual page rendered with
# warnings as errors, and the package removed again with dpkg -r.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-package"
cd "$root"

fail() {
  echo "50-package: $*" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || fail "installs a package with dpkg, so it must run as root"
# The stage installs and removes its own package; it never touches one that
# was there before it, nor a ctlsync installed by hand.
if dpkg-query -W -f='${Status}' ctlsync 2>/dev/null | grep -q "install ok installed"; then
  fail "a ctlsync package is installed already; remove it first (dpkg -r ctlsync)"
fi
[[ ! -e /usr/bin/ctlsync ]] || fail "/usr/bin/ctlsync exists and belongs to no package"

echo "-- building the package in build-package/"
rm -rf "$build"
mkdir -p "$build"
log="$build/stage.log"
quietly() { "$@" >>"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }; }
quietly cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCTLSYNC_BUILD_TESTS=OFF -DCTLSYNC_BUILD_BENCHMARKS=OFF
quietly cmake --build "$build" -j 8
(cd "$build" && quietly cpack -G DEB)

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[[ -n "$version" ]] || fail "no project version in the build's cache"
package="$build/ctlsync_${version}_$(dpkg --print-architecture).deb"
[[ -f "$package" ]] || fail "cpack did not make $(basename "$package")"
echo "-- checking $(basename "$package")"

field() { dpkg-deb -f "$package" "$1"; }
[[ "$(field Package)" == ctlsync ]] || fail "Package is '$(field Package)'"
[[ "$(field Version)" == "$version" ]] || fail "Version is '$(field Version)', not $version"
[[ "$(field Section)" == utils ]] || fail "Section is '$(field Section)'"
[[ "$(field Maintainer)" == *"<"*"@"*">" ]] || fail "Maintainer is '$(field Maintainer)'"
[[ -n "$(field Description)" ]] || fail "no Description"
[[ "$(field Depends)" == *libc6* ]] || fail "Depends was not computed: '$(field Depends)'"

contents="$(dpkg-deb -c "$package" | awk '{print $NF}')"
for path in ./usr/bin/ctlsync ./usr/share/man/man1/ctlsync.1.gz \
  ./usr/share/doc/ctlsync/README.md ./usr/share/doc/ctlsync/examples/control.fle \
  ./usr/share/doc/ctlsync/examples/expected/control.fle; do
  grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done

work="$(mktemp -d)"
installed=0
cleanup() {
  if ((installed)); then dpkg -r ctlsync >/dev/null || echo "50-package: dpkg -r ctlsync failed" >&2; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "-- installing it with dpkg -i"
installed=1
dpkg -i "$package" >/dev/null
[[ "$(command -v ctlsync)" == /usr/bin/ctlsync ]] || fail "ctlsync is not /usr/bin/ctlsync on PATH"

echo "-- running the installed ctlsync on a copy of the example"
doc=/usr/share/doc/ctlsync
cmp -s "$doc/examples/control.fle" examples/control.fle || fail "the installed example differs from examples/control.fle"
cp "$doc/examples/control.fle" "$work/control.fle"
status=0
(cd "$work" && env -u DD_DIR /usr/bin/ctlsync </dev/null >"$work/screen") || status=$?
((status == 0)) || fail "the installed ctlsync ended with status $status"
printf 'Updating file names in control file ......\r\n\r\n' | cmp -s - "$work/screen" ||
  fail "the run printed something else than its start lines"
cmp "$work/control.fle" examples/expected/control.fle || fail "control.fle differs from examples/expected/control.fle"
cmp -s "$work/control.fle" "$doc/examples/expected/control.fle" ||
  fail "control.fle differs from the installed expected example"
[[ -f "$work/control.tmp" ]] || fail "control.tmp is not left beside the control file"

echo "-- rendering the installed manual page with warnings as errors"
page=/usr/share/man/man1/ctlsync.1.gz
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w ctlsync >"$work/page.txt" 2>"$work/warnings" || fail "man ctlsync failed"
if [[ -s "$work/warnings" ]]; then
  cat "$work/warnings" >&2
  fail "man ctlsync printed warnings"
fi
grep -q "ctlsync $version" "$work/page.txt" || fail "the manual page does not show version $version"
zcat "$page" | groff -ww -man -z 2>"$work/warnings" || fail "groff failed on the manual page"
if [[ -s "$work/warnings" ]]; then
  cat "$work/warnings" >&2
  fail "groff warned about the manual page"
fi
zcat "$page" | mandoc -T lint || fail "mandoc -T lint found faults in the manual page"

echo "-- removing the package with dpkg -r"
installed=0
dpkg -r ctlsync >/dev/null
[[ ! -e /usr/bin/ctlsync ]] || fail "/usr/bin/ctlsync is still there after dpkg -r"
if dpkg-query -W -f='${Status}' ctlsync 2>/dev/null | grep -q "install ok installed"; then
  fail "ctlsync is still installed after dpkg -r"
fi
echo "-- the package was built, installed, run, read and removed"
