#!/usr/bin/env bash
# The Windows build: ctlsync.exe cross-built with mingw-w64 (preset windows,
# build-windows/) and checked to need no DLL but the system's and to carry
# its manifest, then, under wine in fresh prefixes of its own: the unit
# tests, the fault tests (the whole-run sweep over the Windows primitives,
# each primitive over its system calls made to fail), the Linux build's
# whole-program tests run against ctlsync.exe, and the Windows-only cases of
# tests/windows/ (those that need root are skipped for any other user).
set -euo pipefail
cd "$(dirname "$0")/../.."

# One prefix for the user who runs the stage and, as root, one for user
# 65534, as whom one case runs; the runner picks the one of the user it runs
# as. They are made while the programs are built.
WINEPREFIX="$(mktemp -d)"
export WINEPREFIX
export WINEDEBUG=-all
# No display, no Mono or Gecko to install, no menu entries: a bare prefix.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
unprivileged_prefix="$WINEPREFIX-65534"
as_unprivileged() {
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env WINEPREFIX="$unprivileged_prefix" HOME="$unprivileged_prefix" "$@"
}
root=false
[[ $(id -u) -eq 0 ]] && root=true
cleanup() {
  wineserver -k 2>/dev/null || true
  if $root; then as_unprivileged wineserver -k 2>/dev/null || true; fi
  wait  # for a prefix still being made
  rm -rf "$WINEPREFIX" "$unprivileged_prefix"
}
trap cleanup EXIT
echo "-- making the wine prefixes while the programs are built"
prefixes=()
wineboot --init </dev/null >/dev/null 2>&1 &
prefixes+=($!)
if $root; then
  mkdir "$unprivileged_prefix"
  chown 65534:65534 "$unprivileged_prefix"
  as_unprivileged wineboot --init </dev/null >/dev/null 2>&1 &
  prefixes+=($!)
fi

cmake --preset windows >/dev/null
cmake --build --preset windows
# Self-contained: nothing but the system's own DLLs is imported.
imports=$(x86_64-w64-mingw32-objdump -p build-windows/ctlsync.exe | sed -n 's/^\s*DLL Name: //p' | sort -u | xargs)
if [[ "$imports" != "KERNEL32.dll msvcrt.dll" ]]; then
  echo "ctlsync.exe imports $imports, not only KERNEL32.dll and msvcrt.dll" >&2
  exit 1
fi
# The manifest declares the program aware of long paths.
if ! x86_64-w64-mingw32-windres -i build-windows/ctlsync.exe -O rc |
  grep -qF '<longPathAware xmlns=""http://schemas.microsoft.com/SMI/2016/WindowsSettings"">true</longPathAware>'; then
  echo "ctlsync.exe has no manifest that declares it aware of long paths" >&2
  exit 1
fi
# The whole-program tests are the Linux build's own program; stage 10 built it.
cmake --preset default >/dev/null
cmake --build --preset default --target ctlsync ctlsync_program_tests
for prefix in "${prefixes[@]}"; do wait "$prefix"; done
export CTLSYNC_RUNNER="$PWD/tests/windows/run_under_wine.sh"

echo "-- unit tests under wine"
"$CTLSYNC_RUNNER" build-windows/ctlsync_unit_tests.exe --gtest_brief=1 </dev/null
"$CTLSYNC_RUNNER" build-windows/ctlsync_windows_unit_tests.exe --gtest_brief=1 </dev/null

echo "-- the fault tests under wine: the whole-run sweep over the Windows primitives, each primitive over its calls"
# Each case is a whole run in a directory of its own, and under wine its
# time goes mostly to waiting on the wineserver; so the cases are dealt out
# to shards that run side by side, two for each processor, and their runs lie
# in a memory file system where there is one (wine's drive Z: is the root).
shards=$((2 * $(nproc)))
sweep_directory=""
if [[ -d /dev/shm && -w /dev/shm ]]; then
  sweep_directory="$(mktemp -d /dev/shm/ctlsync-sweep-XXXXXX)"
  trap 'rm -rf "$sweep_directory"; cleanup' EXIT
fi
rm -f build-windows/fault-tests-*.log  # a former run may have had more shards
shard_pids=()
for ((shard = 0; shard < shards; shard++)); do
  GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$shard" \
    CTLSYNC_SWEEP_DIRECTORY="${sweep_directory:+Z:${sweep_directory//\//\\}}" \
    "$CTLSYNC_RUNNER" build-windows/ctlsync_fault_tests.exe --gtest_brief=1 </dev/null \
    >"build-windows/fault-tests-$shard.log" 2>&1 &
  shard_pids+=($!)
done
failed_shards=0
for ((shard = 0; shard < shards; shard++)); do
  if ! wait "${shard_pids[$shard]}"; then
    cat "build-windows/fault-tests-$shard.log"
    failed_shards=$((failed_shards + 1))
  fi
done
if ((failed_shards > 0)); then
  echo "the fault tests failed in $failed_shards of $shards shards" >&2
  exit 1
fi
echo "   the fault tests passed in all $shards shards: $(sed -n 's/^\[  PASSED  \] //p' build-windows/fault-tests-*.log | awk '{ n += $1 } END { print n }') tests"

echo "-- whole-program tests against ctlsync.exe under wine"
CTLSYNC_PROGRAM="$PWD/build-windows/ctlsync.exe" build/ctlsync_program_tests --gtest_brief=1 </dev/null

echo "-- Windows-only cases under wine"
bash tests/windows/windows_cases.sh build-windows/ctlsync.exe build-windows/hold_open.exe \
  build/ctlsync </dev/null

echo "-- the Windows zip: ctlsync.exe, the texts for Windows users, the manual and the example"
rm -f build-windows/ctlsync-*-win64.zip
cpack --preset windows >/dev/null
zip_file=$(ls build-windows/ctlsync-*-win64.zip)
listing=$(cmake -E tar tf "$zip_file" | sed 's|^[^/]*/||' | grep -v '/$' | LC_ALL=C sort)
expected=$(printf '%s\n' COPYRIGHT.txt README-Windows.txt ctlsync.exe ctlsync.html docs/safety.md examples/control.fle \
  examples/expected/control.fle | LC_ALL=C sort)
if [[ "$listing" != "$expected" ]]; then
  printf 'The zip holds:\n%s\nexpected:\n%s\n' "$listing" "$expected" >&2
  exit 1
fi
unpacked=$(mktemp -d)
(cd "$unpacked" && cmake -E tar xf "$OLDPWD/$zip_file")
# The texts: every line ends in CR LF, the copyright is COPYRIGHT's, and
# both name this version; the manual is the page of this version.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt)
for text in README-Windows.txt COPYRIGHT.txt docs/safety.md; do
  if LC_ALL=C grep -q $'[^\r]$\|^$' "$unpacked"/*/"$text" ||
    [[ "$(tail -c 2 "$unpacked"/*/"$text" | od -An -tx1 | tr -d ' ')" != 0d0a ]]; then
    echo "$text in the zip has a line that does not end in CR LF" >&2
    exit 1
  fi
done
tr -d '\r' <"$unpacked"/*/COPYRIGHT.txt | cmp -s - COPYRIGHT || { echo "COPYRIGHT.txt is not COPYRIGHT" >&2; exit 1; }
grep -q "^ctlsync $version for Windows"$'\r'"\$" "$unpacked"/*/README-Windows.txt ||
  { echo "README-Windows.txt does not name version $version" >&2; exit 1; }
grep -q "ctlsync $version" "$unpacked"/*/ctlsync.html || { echo "ctlsync.html does not name version $version" >&2; exit 1; }
grep -q "unknown argument" "$unpacked"/*/ctlsync.html || { echo "ctlsync.html is not the manual page" >&2; exit 1; }
work=$(mktemp -d)
cp "$unpacked"/*/examples/control.fle "$work/control.fle"
(cd "$work" && "$CTLSYNC_RUNNER" "$unpacked"/*/ctlsync.exe </dev/null >/dev/null)
cmp "$work/control.fle" examples/expected/control.fle
rm -rf "$unpacked" "$work"
echo "   $zip_file: contents, texts and the example run are right"
