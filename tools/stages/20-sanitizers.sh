#!/usr/bin/env bash
# Every unit, whole-program and fault test again, built with AddressSanitizer
# and UndefinedBehaviorSanitizer by clang (build-asan/): any finding fails the
# stage.
set -euo pipefail
cmake -S . -B build-asan -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCTLSYNC_SANITIZE=ON \
  -DCTLSYNC_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j "$(nproc)"
# ctlsync handles the fault signals itself (it removes its temporary files
# when another process sends one): the sanitizer leaves them to it, as in the
# release build. Memory errors are still found by the instrumentation.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --no-tests=error
