#!/usr/bin/env bash
# Every unit, whole-program and fault test again, built with AddressSanitizer
# and UndefinedBehaviorSanitizer by clang (preset sanitizers, build-asan/):
# any finding fails the stage. The preset's ASAN_OPTIONS leave the fault
# signals to ctlsync (handle_segv=0 and the like): it removes its temporary
# files when another process sends one, as in the release build; memory
# errors are still found by the instrumentation.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset sanitizers >/dev/null
cmake --build --preset sanitizers
ctest --preset sanitizers
bash tools/skipped-tests.sh build-asan
