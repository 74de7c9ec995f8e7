#!/usr/bin/env bash
# Names each test that the last ctest run in BUILD_DIR skipped, with the
# reason the test gave (GTEST_SKIP), so that a skip never passes unseen.
#   tools/skipped-tests.sh BUILD_DIR
set -euo pipefail
log="$1/Testing/Temporary/LastTest.log"
[[ -f "$log" ]] || exit 0
# gtest prints the reason on the lines between "file:line: Skipped" and
# "[  SKIPPED ] Test (N ms)".
awk '
  / Skipped$/ { reason = ""; collecting = 1; next }
  collecting && /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
    name = $4
    print "skipped: " name ": " reason
    collecting = 0
    next
  }
  collecting { reason = reason (reason == "" ? "" : " ") $0 }
' "$log" | sort
