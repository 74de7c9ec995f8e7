#!/usr/bin/env bash
# Static analysis of the sources, the fault tests and the fuzz targets with
# the committed configuration: clang-tidy (.clang-tidy) and cppcheck
# (tools/cppcheck-suppressions.txt); and the layout of the files listed in
# tools/clang-format-files.txt, with clang-format-16 (.clang-format). Any
# finding fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
# The compile commands of the Linux build with its fault tests (preset
# default, build/) and of the fuzz targets (preset fuzz, build-fuzz/);
# configuring them is enough.
cmake --preset default >/dev/null
cmake --preset fuzz >/dev/null
tidy() {  # build directory, files pattern
  echo "clang-tidy: $2"
  run-clang-tidy-16 -clang-tidy-binary clang-tidy-16 -p "$1" -j "$(nproc)" -quiet "$2" \
    >"$1/clang-tidy.log" 2>&1 || {
    grep -E -A3 'warning:|error:' "$1/clang-tidy.log" | head -n 200
    echo "clang-tidy found faults" >&2
    exit 1
  }
}
tidy build "$PWD/(services|updater|platform|tests/faults)/"
tidy build-fuzz "$PWD/fuzz/"
echo "cppcheck"
cppcheck --std=c++20 --language=c++ --enable=warning,performance,portability \
  --library=googletest --library=posix --inline-suppr --error-exitcode=1 --quiet -j "$(nproc)" \
  --suppressions-list=tools/cppcheck-suppressions.txt -I . \
  services updater platform/posix_*.cpp tests/faults fuzz
echo "clang-format"
mapfile -t formatted < <(grep -v '^#' tools/clang-format-files.txt)
clang-format-16 --dry-run -Werror "${formatted[@]}" || {
  echo "clang-format: a file of tools/clang-format-files.txt does not match .clang-format" >&2
  exit 1
}
