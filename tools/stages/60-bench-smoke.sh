#!/usr/bin/env bash
# Builds the benchmarks and runs every step of tools/bench.sh once on small
# inputs, so that the benchmark cannot rot. Its figures mean nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
CTLSYNC_BENCH_BUILD=build bash tools/bench.sh --smoke
