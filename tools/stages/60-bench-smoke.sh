#!/usr/bin/env bash
# Builds the benchmark's three trees and runs every step of tools/bench.sh
# once on small inputs, so that the benchmark cannot rot. Its figures mean
# nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/bench.sh --smoke
