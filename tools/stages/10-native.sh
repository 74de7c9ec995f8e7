#!/usr/bin/env bash
# The Linux build (preset default, build/) and every unit, whole-program and
# fault test against it. Cases that need root are skipped for any other
# user; each is named here with its reason.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default
bash tools/skipped-tests.sh build
