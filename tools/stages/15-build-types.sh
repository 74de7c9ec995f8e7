#!/usr/bin/env bash
# Every target, tests and benchmarks included, compiled in the build types
# that no other stage builds, warnings as errors: Debug with GCC and with
# clang (presets gcc-debug, clang-debug), where the assertions are compiled
# in, and Release with GCC (gcc-release), whose -O3 analysis warns of what
# -O2 may not. clang's Release build (clang-release) is left to users: clang
# warns in its front end whatever the optimisation, and its optimised build
# with NDEBUG is the sanitizers' (stage 20). The tests run in the other
# stages; here it is enough that each build type compiles.
set -euo pipefail
cd "$(dirname "$0")/../.."
for preset in gcc-debug gcc-release clang-debug; do
  echo "-- $preset"
  mkdir -p "build-$preset"
  log="build-$preset/stage.log"
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset"; } >"$log" 2>&1; then
    grep -E -B2 -A12 'error|warning' "$log" | head -n 200 || tail -n 100 "$log"
    echo "15-build-types: the $preset build failed; its log is $log" >&2
    exit 1
  fi
done
