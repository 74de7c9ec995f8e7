#!/usr/bin/env bash
# The Debian package, checked without installing it: built from a clean
# build with dpkg-buildflags' flags (preset package, build-package/), its
# control data and its contents read with dpkg-deb, lintian run on it (no
# hardening tag allowed, not even an informational one; the package's one
# override, packaging/lintian-overrides, is a false alarm), and then, from
# the package extracted into a temporary root, its ctlsync checked by
# hardening-check, run on a copy of its example and compared with
# examples/expected/control.fle, the links of its README and docs/ followed,
# and its manual page rendered with warnings as errors, within the size of a
# reference. Then the portable tarball (preset static, build-static/): its
# entries listed and compared, its README's version, files and commands
# checked, and its fully static ctlsync, as unpacked, run on the example in
# a root that holds nothing else. Nothing on the machine
# changes, and a ctlsync that is installed already plays no part.
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() {
  echo "50-package: $*" >&2
  exit 1
}

echo "-- building the package in build-package/"
rm -rf build-package
mkdir build-package
log="$PWD/build-package/stage.log"
quietly() { "$@" >>"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }; }
quietly cmake --preset package
quietly cmake --build --preset package
quietly cpack --preset package

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-package/CMakeCache.txt)"
[[ -n "$version" ]] || fail "no project version in the build's cache"
package="build-package/ctlsync_${version}_$(dpkg --print-architecture).deb"
[[ -f "$package" ]] || fail "cpack did not make $(basename "$package")"
echo "-- checking the control data and the contents of $(basename "$package")"

field() { dpkg-deb -f "$package" "$1"; }
[[ "$(field Package)" == ctlsync ]] || fail "Package is '$(field Package)'"
[[ "$(field Version)" == "$version" ]] || fail "Version is '$(field Version)', not $version"
[[ "$(field Architecture)" == "$(dpkg --print-architecture)" ]] || fail "Architecture is '$(field Architecture)'"
[[ "$(field Section)" == utils ]] || fail "Section is '$(field Section)'"
[[ "$(field Maintainer)" == *"<"*"@"*">" ]] || fail "Maintainer is '$(field Maintainer)'"
[[ -n "$(field Description)" ]] || fail "no Description"
# dpkg-shlibdeps names a package for each shared library the program needs;
# the C library is one whichever others are linked statically.
[[ "$(field Depends)" == *libc6* ]] || fail "Depends was not computed: '$(field Depends)'"

# Exactly these files, so that nothing else slips in.
doc=usr/share/doc/ctlsync
files="$(dpkg-deb -c "$package" | awk '$1 !~ /^d/ { print $NF }' | sort)"
expected="$(printf './%s\n' usr/bin/ctlsync usr/share/man/man1/ctlsync.1.gz "$doc/README.md" \
  "$doc/docs/performance.md" "$doc/docs/safety.md" "$doc/docs/source.md" "$doc/docs/testing.md" \
  "$doc/man/ctlsync.1" "$doc/changelog.gz" "$doc/copyright" "$doc/examples/control.fle" \
  "$doc/examples/expected/control.fle" usr/share/lintian/overrides/ctlsync | sort)"
[[ "$files" == "$expected" ]] || fail "$(printf 'the package holds:\n%s\nnot:\n%s' "$files" "$expected")"
# Every path as Debian installs it: root's, and no write bit for others.
if dpkg-deb -c "$package" | awk '$2 != "root/root" || $1 ~ /^.{8}w/' | grep .; then
  fail "these entries are not owned by root or are writable by others"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "-- lintian"
# Lintian unpacks what it reads, so as root it reads the package as user
# 65534, in a directory that user can search (a clone may lie in a private
# one).
chmod 755 "$work"
cp "$package" "$work/"
lintian_command=(lintian --fail-on error,warning --display-info "$(basename "$package")")
if [[ $(id -u) -eq 0 ]]; then
  lintian_command=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work" "${lintian_command[@]}")
fi
(cd "$work" && "${lintian_command[@]}") | tee "$work/lintian" || fail "lintian found faults in the package"
if grep -q hardening- "$work/lintian"; then
  fail "lintian finds the program short of the distribution's hardening"
fi

root="$work/root"
dpkg-deb -x "$package" "$root"
echo "-- following the links of the installed README and its documents"
# Each leads to a file of the package, as it does in a clone.
for page in "$doc/README.md" "$doc"/docs/{performance,safety,source,testing}.md; do
  for link in $(grep -o '](\([^)#:]*\))' "$root/$page" | sed 's/^](\(.*\))$/\1/'); do
    target="./$(realpath -m --relative-to=/ "/$(dirname "$page")/$link")"
    grep -qxF -- "$target" <<<"$files" || fail "$page links to $link, which the package does not hold"
  done
done
echo "-- hardening-check on the extracted ctlsync"
# Control-flow protection only where the distribution's flags ask for it.
hardening_options=()
grep -q '^CMAKE_CXX_FLAGS:.*-fcf-protection' build-package/CMakeCache.txt || hardening_options=(--nocfprotection)
hardening-check "${hardening_options[@]}" "$root/usr/bin/ctlsync" ||
  fail "hardening-check finds the packaged ctlsync short of the distribution's hardening"

echo "-- running the extracted ctlsync on a copy of the example"
cmp -s "$root/$doc/examples/control.fle" examples/control.fle ||
  fail "the packaged example differs from examples/control.fle"
mkdir "$work/run"
cp "$root/$doc/examples/control.fle" "$work/run/control.fle"
status=0
(cd "$work/run" && env -u DD_DIR "$root/usr/bin/ctlsync" </dev/null >"$work/screen") || status=$?
((status == 0)) || fail "the packaged ctlsync ended with status $status"
printf 'Updating file names in control file ......\r\n\r\n' | cmp -s - "$work/screen" ||
  fail "the run printed something else than its start lines"
cmp "$work/run/control.fle" examples/expected/control.fle ||
  fail "control.fle differs from examples/expected/control.fle"
cmp -s "$work/run/control.fle" "$root/$doc/examples/expected/control.fle" ||
  fail "control.fle differs from the packaged expected example"
[[ -f "$work/run/control.tmp" ]] || fail "control.tmp is not left beside the control file"

echo "-- rendering the extracted manual page with warnings as errors"
page="$root/usr/share/man/man1/ctlsync.1.gz"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$page" >"$work/page.txt" 2>"$work/warnings" ||
  fail "man -l failed on the manual page"
if [[ -s "$work/warnings" ]]; then
  cat "$work/warnings" >&2
  fail "man printed warnings"
fi
grep -q "ctlsync $version" "$work/page.txt" || fail "the manual page does not show version $version"
zcat "$page" | groff -ww -man -z 2>"$work/warnings" || fail "groff failed on the manual page"
if [[ -s "$work/warnings" ]]; then
  cat "$work/warnings" >&2
  fail "groff warned about the manual page"
fi
zcat "$page" | mandoc -T lint || fail "mandoc -T lint found faults in the manual page"
# A reference of a sensible size: diff(1) is about 250 lines, patch(1) 730.
lines=$(wc -l <"$work/page.txt")
((lines >= 250 && lines <= 420)) || fail "the manual page is $lines lines on 80 columns, not 250 to 420"
grep -q "docs/safety.md" "$work/page.txt" || fail "the manual page does not name docs/safety.md"
[[ "$(lexgrog "$page" 2>/dev/null)" == *'"ctlsync - '* ]] || fail "lexgrog finds no whatis line in the manual page"
echo "-- $package: control data, contents, lintian, hardening, the example run and the manual page are right"

echo "-- building the static tarball in build-static/"
rm -rf build-static
mkdir build-static
log="$PWD/build-static/stage.log"
quietly cmake --preset static
quietly cmake --build --preset static
quietly cpack --preset static
folder="ctlsync-${version}-linux-$(uname -m)"
tarball="build-static/$folder.tar.gz"
[[ -f "$tarball" ]] || fail "cpack did not make $(basename "$tarball")"

echo "-- checking the entries of $(basename "$tarball")"
# Exactly these, in one folder: the program executable by all, the rest
# readable by all, nothing writable by others.
entries="$(tar -tvzf "$tarball" | awk '{ print $1, $NF }' | sort -k2)"
expected="$(sort -k2 <<EOF
-rwxr-xr-x $folder/ctlsync
-rw-r--r-- $folder/ctlsync.1
-rw-r--r-- $folder/README.txt
-rw-r--r-- $folder/COPYRIGHT
drwxr-xr-x $folder/docs/
-rw-r--r-- $folder/docs/safety.md
drwxr-xr-x $folder/examples/
-rw-r--r-- $folder/examples/control.fle
drwxr-xr-x $folder/examples/expected/
-rw-r--r-- $folder/examples/expected/control.fle
EOF
)"
[[ "$entries" == "$expected" ]] || fail "$(printf 'the tarball holds:\n%s\nnot:\n%s' "$entries" "$expected")"
tar -xzf "$tarball" -C "$work"
unpacked="$work/$folder"
for pair in man/ctlsync.1:ctlsync.1 COPYRIGHT:COPYRIGHT docs/safety.md:docs/safety.md \
  examples/control.fle:examples/control.fle examples/expected/control.fle:examples/expected/control.fle; do
  cmp -s "${pair%%:*}" "$unpacked/${pair#*:}" || fail "the tarball's ${pair#*:} differs from ${pair%%:*}"
done
# The short README: this version, every file of the folder it lists there,
# and lines a terminal shows whole.
readme="$unpacked/README.txt"
head -1 "$readme" | grep -qF "ctlsync $version " || fail "the tarball's README.txt does not name version $version"
for listed in ctlsync ctlsync.1 docs/safety.md README.txt COPYRIGHT examples/control.fle; do
  grep -qE "^  $listed( |\$)" "$readme" || fail "the tarball's README.txt does not list $listed"
  [[ -e "$unpacked/$listed" ]] || fail "the tarball's README.txt lists $listed, which it does not hold"
done
! grep -q $'\r' "$readme" || fail "the tarball's README.txt has CR line ends"
awk 'length > 78 { exit 1 }' "$readme" || fail "the tarball's README.txt has lines over 78 characters"
kind="$(file -b "$unpacked/ctlsync")"
[[ "$kind" == *"statically linked"* ]] || fail "the tarball's ctlsync is not statically linked: $kind"

# The program needs no file of the system: no dynamic loader, no C library,
# no locale, nothing under /etc, /proc or /dev. As root it runs in a root of
# its own that holds only itself and the example; otherwise in a plain
# directory.
echo "-- running the unpacked ctlsync on the example, alone in its root"
jail="$work/jail"
mkdir "$jail"
cp "$unpacked/ctlsync" "$unpacked/examples/control.fle" "$jail/"
status=0
if [[ $(id -u) -eq 0 ]]; then
  env -u DD_DIR chroot "$jail" /ctlsync </dev/null >"$work/screen" || status=$?
else
  (cd "$jail" && env -u DD_DIR ./ctlsync </dev/null >"$work/screen") || status=$?
fi
((status == 0)) || fail "the static ctlsync ended with status $status"
printf 'Updating file names in control file ......\r\n\r\n' | cmp -s - "$work/screen" ||
  fail "the static ctlsync printed something else than its start lines"
cmp "$jail/control.fle" examples/expected/control.fle ||
  fail "the static ctlsync's control.fle differs from examples/expected/control.fle"
[[ -f "$jail/control.tmp" ]] || fail "the static ctlsync left no control.tmp beside the control file"
echo "-- $tarball: entries, a statically linked ctlsync and the example run are right"
