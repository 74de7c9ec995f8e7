#!/usr/bin/env bash
# Every unit, whole-program and fault test again, built with AddressSanitizer
# and UndefinedBehaviorSanitizer by clang (preset sanitizers, build-asan/):
# any finding fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset sanitizers >/dev/null
cmake --build --preset sanitizers
ctest --preset sanitizers
bash tools/skipped-tests.sh build-asan
