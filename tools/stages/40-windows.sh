#!/usr/bin/env bash
# The Windows build: ctlsync.exe cross-built with mingw-w64 (preset windows,
# build-windows/) and checked to need no DLL but the system's and to carry
# its manifest, then, under wine in fresh prefixes of its own and under
# ctest's parallel runner (the test preset wine): the unit tests, the fault
# tests in shards (the whole-run sweep over the Windows primitives, each
# primitive over its system calls made to fail), the Linux build's
# whole-program tests run against ctlsync.exe, and the Windows-only cases of
# tests/windows/windows_cases_test.cpp (those that need root are skipped for
# any other user); last the zip.
set -euo pipefail
cd "$(dirname "$0")/../.."

# One prefix for the user who runs the stage and, as root, one for user
# 65534, as whom one case runs; the runner picks the one of the user it runs
# as. They are made while the programs are built, and the first is copied
# for runs side by side, each copy with a wineserver of its own (the runner,
# tests/windows/run_under_wine.sh, says which run takes which).
WINEPREFIX="$(mktemp -d)"
export WINEPREFIX
export WINEDEBUG=-all
# No display, no Mono or Gecko to install, no menu entries: a bare prefix.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# A copy of the prefix for each wineserver of tests/windows/wineservers.json.
export CTLSYNC_RUNNER_PREFIXES=16
unprivileged_prefix="$WINEPREFIX-65534"
as_unprivileged() {
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env WINEPREFIX="$unprivileged_prefix" HOME="$unprivileged_prefix" "$@"
}
root=false
[[ $(id -u) -eq 0 ]] && root=true
# Where the runner notes each start that wine itself failed and that it made
# once more; any user's runs may write it.
CTLSYNC_RUNNER_LOG="$(mktemp /tmp/ctlsync-wine-starts-XXXXXX)"
chmod 666 "$CTLSYNC_RUNNER_LOG"
export CTLSYNC_RUNNER_LOG
# All at once: each waits for its server to end, about half a second.
stop_wineservers() {
  local prefix pid stopping=()
  for prefix in "$WINEPREFIX" "$WINEPREFIX"-slot-*; do
    if [[ -d "$prefix" ]]; then
      WINEPREFIX="$prefix" wineserver -k 2>/dev/null &
      stopping+=($!)
    fi
  done
  if $root; then
    as_unprivileged wineserver -k 2>/dev/null &
    stopping+=($!)
  fi
  for pid in "${stopping[@]}"; do wait "$pid" || true; done
}
cleanup() {
  stop_wineservers
  wait  # for a prefix still being made
  rm -rf "$WINEPREFIX" "$WINEPREFIX"-slot-* "$unprivileged_prefix" "$CTLSYNC_RUNNER_LOG"
}
trap cleanup EXIT
make_prefixes() {
  wineboot --init </dev/null >/dev/null 2>&1
  wineserver -w  # the registry is written out
  # The copies share the prefix's files but for the registry and the
  # timestamp, which wine writes.
  local slot
  for ((slot = 0; slot < CTLSYNC_RUNNER_PREFIXES; slot++)); do
    cp -al "$WINEPREFIX" "$WINEPREFIX-slot-$slot"
    find "$WINEPREFIX" -maxdepth 1 -type f -exec cp -p --remove-destination {} "$WINEPREFIX-slot-$slot/" \;
  done
  # Each wineserver stays until the stage ends, rather than start again
  # (and read the registry again) after every pause of its runs.
  for prefix in "$WINEPREFIX" "$WINEPREFIX"-slot-*; do WINEPREFIX="$prefix" wineserver -p; done
}
echo "-- making the wine prefixes while the programs are built"
prefixes=()
make_prefixes &
prefixes+=($!)
if $root; then
  mkdir "$unprivileged_prefix"
  chown 65534:65534 "$unprivileged_prefix"
  { as_unprivileged wineboot --init && as_unprivileged wineserver -w && as_unprivileged wineserver -p; } \
    </dev/null >/dev/null 2>&1 &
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
# The whole-program tests and the Windows-only cases are programs of the
# Linux build, which they compare with; stage 10 built it.
cmake --preset default >/dev/null
cmake --build --preset default --target ctlsync ctlsync_program_tests ctlsync_windows_cases
for prefix in "${prefixes[@]}"; do wait "$prefix"; done
export CTLSYNC_RUNNER="$PWD/tests/windows/run_under_wine.sh"

echo "-- under wine, side by side: the unit tests, the fault tests, the whole-program tests, the Windows-only cases"
status=0
ctest --preset wine </dev/null || status=$?
if [[ -s "$CTLSYNC_RUNNER_LOG" ]]; then
  echo "   wine itself failed to start a program $(wc -l <"$CTLSYNC_RUNNER_LOG") time(s); each was started once more:"
  sed 's/^/   /' "$CTLSYNC_RUNNER_LOG"
fi
((status == 0)) || exit "$status"
bash tools/skipped-tests.sh build
stop_wineservers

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
