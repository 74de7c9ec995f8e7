#!/usr/bin/env bash
# The libFuzzer targets (clang, preset fuzz, build-fuzz/), each for about a
# minute from the committed seed corpus under fuzz/corpus/, side by side
# where there are processors enough for both. Any finding fails the stage;
# its input is kept under build-fuzz/findings/.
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
targets=(line_reader whole_run)
fuzz() {  # target: fuzzes it from a corpus of its own, its output in build-fuzz/TARGET.log
  local corpus status=0
  corpus="$(mktemp -d)"
  "build-fuzz/ctlsync_fuzz_$1" -max_total_time="$seconds" -max_len=40000 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$1-" \
    "$corpus" "fuzz/corpus/$1" 2>"build-fuzz/$1.log" || status=$?
  rm -rf "$corpus"
  return "$status"
}
# Each target has a processor to itself: side by side where there are
# processors enough, one after the other otherwise.
statuses=()
for target in "${targets[@]}"; do echo "fuzzing $target for ${seconds}s"; done
if (($(nproc) >= ${#targets[@]})); then
  pids=()
  for target in "${targets[@]}"; do
    fuzz "$target" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    status=0
    wait "$pid" || status=$?
    statuses+=("$status")
  done
else
  for target in "${targets[@]}"; do
    status=0
    fuzz "$target" || status=$?
    statuses+=("$status")
  done
fi
failed=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  echo "-- $target"
  grep -E '^stat::number_of_executed_units|^Done' "build-fuzz/$target.log" || true
  if ((statuses[i] != 0)); then
    tail -n 60 "build-fuzz/$target.log"
    echo "fuzz target $target found a fault (exit ${statuses[i]}); input in $findings" >&2
    failed=1
  fi
done
exit "$failed"
