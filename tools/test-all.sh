#!/usr/bin/env bash
# Builds and runs every test: each stage under tools/stages, in order; the
# first stage that fails stops the run. Missing Debian packages are
# installed first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-packages.sh
for stage in tools/stages/*.sh; do
  echo "==== ${stage#tools/stages/}"
  bash "$stage"
done
echo "==== all stages passed"
