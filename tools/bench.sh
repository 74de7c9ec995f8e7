#!/usr/bin/env bash
# The benchmark: whole runs of ctlsync against its I/O floor, ctlsync's peak
# resident memory, and the in-process benchmarks of the text files and the
# first pass.
#
#   tools/bench.sh            the full benchmark (a few minutes, about 4 GB of disk)
#   tools/bench.sh --smoke    every step once on small inputs (CI)
#
# The floor (bench/io_floor.cpp) moves the same bytes with the same system
# calls as a run and parses nothing. ctlsync and the floor run alternately,
# each on a fresh, durable copy of the input, after one warm-up run each;
# the medians of their wall times and the ratio are printed.
#
# CTLSYNC_BENCH_BUILD: a build directory configured already (the smoke stage
# gives build/, of the preset default); by default build-bench/, the Release
# build of the preset bench. CTLSYNC_BENCH_DIR: where the inputs go
# (default: a new directory under ${TMPDIR:-/tmp}, removed at the end).
# CTLSYNC_BENCH_ROUNDS: timed rounds of each program (default 9).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${CTLSYNC_BENCH_BUILD:-$root/build-bench}"
[[ "$build" == /* ]] || build="$PWD/$build"

smoke=false
[[ "${1:-}" == "--smoke" ]] && smoke=true
if $smoke; then
  line_counts=(1000 10000)
  memory_sizes=(1024 1048576)
  rounds=1
  benchmark_time=0.01
else
  line_counts=(1000 1000000)
  memory_sizes=(1024 104857600 1073741824)
  rounds="${CTLSYNC_BENCH_ROUNDS:-9}"
  benchmark_time=0.5
fi

if [[ -z "${CTLSYNC_BENCH_BUILD:-}" ]]; then
  (cd "$root" && cmake --preset bench >/dev/null)
fi
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target ctlsync \
  bench_make_control_file bench_io_floor bench_measure_run bench_text_files >/dev/null

work="$(mktemp -d "${CTLSYNC_BENCH_DIR:-${TMPDIR:-/tmp}}/ctlsync-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/run"

# Bytes needed at most: the input, its copy, the scratch file and the new
# control file beside the old one.
largest="${memory_sizes[-1]}"
available=$(( $(df --output=avail -k "$work" | tail -1) * 1024 ))
if (( available < 4 * largest + 100 * 1048576 )); then
  echo "Not enough free space in $work for a ${largest}-byte input:" >&2
  df -h "$work" >&2
  exit 1
fi

# One run on a fresh copy of $1: "nanoseconds KiB".
measure() { "$build/bench_measure_run" "$1" "$work/run" "${@:2}"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

compare_with_floor() {
  local lines="$1" input="$work/input.fle"
  "$build/bench_make_control_file" lines "$lines" "$input"
  measure "$input" "$build/ctlsync" >/dev/null
  local floor=("$build/bench_io_floor" "$(stat -c %s "$work/run/control.tmp")"
               "$(stat -c %s "$work/run/control.fle")")
  measure "$input" "${floor[@]}" >/dev/null
  : >"$work/ctlsync.times"
  : >"$work/floor.times"
  for ((round = 0; round < rounds; ++round)); do
    # Which goes first alternates too, so that a drift of the machine
    # weighs on both alike.
    if ((round % 2 == 0)); then
      measure "$input" "$build/ctlsync" | cut -d' ' -f1 >>"$work/ctlsync.times"
      measure "$input" "${floor[@]}" | cut -d' ' -f1 >>"$work/floor.times"
    else
      measure "$input" "${floor[@]}" | cut -d' ' -f1 >>"$work/floor.times"
      measure "$input" "$build/ctlsync" | cut -d' ' -f1 >>"$work/ctlsync.times"
    fi
  done
  local ctlsync_median floor_median
  ctlsync_median=$(median <"$work/ctlsync.times")
  floor_median=$(median <"$work/floor.times")
  awk -v lines="$lines" -v bytes="$(stat -c %s "$input")" -v c="$ctlsync_median" \
      -v f="$floor_median" -v n="$rounds" 'BEGIN {
    printf "%9d lines (%6.1f MB): ctlsync %9.2f ms, floor %9.2f ms, ratio %.3f (medians of %d)\n",
           lines, bytes / 1e6, c / 1e6, f / 1e6, c / f, n }'
  rm -f "$input"
}

peak_memory() {
  local size="$1" input="$work/input.fle"
  "$build/bench_make_control_file" bytes "$size" "$input"
  local ctlsync_kib floor_kib
  ctlsync_kib=$(measure "$input" "$build/ctlsync" | cut -d' ' -f2)
  floor_kib=$(measure "$input" "$build/bench_io_floor" "$(stat -c %s "$work/run/control.tmp")" \
                "$(stat -c %s "$work/run/control.fle")" | cut -d' ' -f2)
  printf '%11d bytes: ctlsync %6d KiB, floor %6d KiB\n' "$size" "$ctlsync_kib" "$floor_kib"
  echo "$ctlsync_kib" >>"$work/peaks"
  rm -f "$input" "$work/run/"*
}

echo "== Wall time against the I/O floor"
for lines in "${line_counts[@]}"; do compare_with_floor "$lines"; done

echo "== Peak resident memory (getrusage of the child)"
for size in "${memory_sizes[@]}"; do peak_memory "$size"; done
awk 'NR == 1 { first = $1 } { last = $1; if ($1 > most) most = $1 }
     END { printf "ctlsync: at most %d KiB; largest input minus smallest: %+d KiB\n", most, last - first }' \
  "$work/peaks"

echo "== In-process benchmarks"
(cd "$work" && "$build/bench_text_files" --benchmark_min_time="$benchmark_time" 2>&1 |
  grep -v 'WARNING.*DEBUG')
