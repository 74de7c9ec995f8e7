#!/usr/bin/env bash
# The libFuzzer targets (clang, preset fuzz, build-fuzz/), each for about a
# minute from the committed seed corpus under fuzz/corpus/. Any finding fails
# the stage; its input is kept under build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${CTLSYNC_FUZZ_SECONDS:-60}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
findings="$PWD/build-fuzz/findings"
mkdir -p "$findings"
# The runs keep their files in memory; the corpus each grows goes to a
# temporary directory, where a memory file system keeps its writes quick.
if [[ -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi
for target in line_reader whole_run; do
  corpus="$(mktemp -d)"
  echo "fuzzing $target for ${seconds}s"
  status=0
  "build-fuzz/ctlsync_fuzz_$target" -max_total_time="$seconds" -max_len=40000 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$corpus" "fuzz/corpus/$target" 2>"build-fuzz/$target.log" || status=$?
  rm -rf "$corpus"
  grep -E '^stat::number_of_executed_units|^Done' "build-fuzz/$target.log" || true
  if ((status != 0)); then
    tail -n 60 "build-fuzz/$target.log"
    echo "fuzz target $target found a fault (exit $status); input in $findings" >&2
    exit 1
  fi
done
