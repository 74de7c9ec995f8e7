#!/usr/bin/env bash
# Builds ctlsync, checks and then runs it on a copy of the bundled example in
# a temporary directory (the repository stays as it is), and shows what the
# run changed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target ctlsync >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$root/examples/control.fle" "$work/control.fle"
# The expected file is made with DD_DIR unset, so the check and the run are too.
echo "Checking what a run would change (ctlsync --check, DD_DIR unset) in $work:"
status=0  # with pipefail, the check's own status
(cd "$work" && env -u DD_DIR "$root/build/ctlsync" --check) | tr -d '\r' || status=$?
echo "(exit status of the check: $status; 1 means a run would change control.fle)"
if [[ "$(ls -A "$work")" != "control.fle" ]] || ! cmp -s "$work/control.fle" "$root/examples/control.fle"; then
  echo "The check changed the directory!" >&2
  exit 1
fi
echo
echo "Running ctlsync (DD_DIR unset) in $work:"
(cd "$work" && env -u DD_DIR "$root/build/ctlsync")
echo
echo "What the run changed in control.fle (- before, + after):"
diff -u --label before "$root/examples/control.fle" --label after "$work/control.fle" | tr -d '\r' || true
if cmp -s "$work/control.fle" "$root/examples/expected/control.fle"; then
  echo "The result equals examples/expected/control.fle."
else
  echo "The result differs from examples/expected/control.fle!" >&2
  exit 1
fi
