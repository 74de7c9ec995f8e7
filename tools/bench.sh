#!/usr/bin/env bash
# The benchmark: whole runs of ctlsync against its I/O floor and against the
# awk and Python peers, ctlsync's peak resident memory, and the in-process
# benchmarks of the text files and the first pass.
#
#   tools/bench.sh            the full benchmark (some minutes, about 4 GB of disk)
#   tools/bench.sh --smoke    every step once on small inputs (CI)
#
# The floor (bench/io_floor.c) is a plain C program that makes the system
# calls the job needs with the byte counts of a run and parses nothing; the
# peers (bench/peer.awk, bench/peer.py) do the job in a few lines each, and
# their files are checked byte for byte against ctlsync's first. The harness
# (bench/alternate.c) runs the commands round by round in alternating order,
# each on a fresh, durable copy of the input, and gives the median of the
# paired ratios with the least and the greatest.
#
# CTLSYNC_BENCH_BUILD: a build directory configured already (the smoke stage
# gives build/, of the preset default); by default build-bench/, the Release
# build of the preset bench. CTLSYNC_BENCH_DIR: where the inputs go
# (default: a new directory under ${TMPDIR:-/tmp}, removed at the end).
# CTLSYNC_BENCH_ROUNDS: counted rounds for 10,000 lines and more (default 21;
# 100 lines get twice as many and one more).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${CTLSYNC_BENCH_BUILD:-$root/build-bench}"
[[ "$build" == /* ]] || build="$PWD/$build"

smoke=false
[[ "${1:-}" == "--smoke" ]] && smoke=true
if $smoke; then
  line_counts=(100 1000)
  memory_sizes=(1024 1048576)
  rounds=1
  benchmark_time=0.01
else
  line_counts=(100 10000 1000000)
  memory_sizes=(1024 104857600 1073741824)
  rounds="${CTLSYNC_BENCH_ROUNDS:-21}"
  benchmark_time=0.5
fi

awk="$(command -v awk)" || { echo "bench: no awk on PATH" >&2; exit 1; }
python=/usr/bin/python3
[[ -x "$python" ]] || { echo "bench: $python is missing (Debian package python3)" >&2; exit 1; }

if [[ -z "${CTLSYNC_BENCH_BUILD:-}" ]]; then
  (cd "$root" && cmake --preset bench >/dev/null)
fi
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target ctlsync \
  bench_make_control_file bench_io_floor bench_alternate bench_measure_run bench_text_files >/dev/null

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

# One run on a fresh copy of $1: "nanoseconds KiB user-µs system-µs".
measure() { "$build/bench_measure_run" "$1" "$work/run" "${@:2}"; }

# Runs a peer on the input and fails unless it leaves exactly the files
# that ctlsync left (in $work/expected.*).
check_peer() {
  local name="$1" input="$2"; shift 2
  measure "$input" "$@" >/dev/null
  for file in control.fle control.tmp; do
    cmp -s "$work/run/$file" "$work/expected.$file" ||
      { echo "bench: the $name peer's $file differs from ctlsync's" >&2; exit 1; }
  done
}

# "median [least, greatest]" of a ratio line of bench_alternate.
ratio() { awk '{ printf "%.2f [%.2f, %.2f]", $2, $3, $4 }' <<<"$1"; }

compare() {
  local lines="$1" dd_dir="$2" input="$work/input.fle"
  local environment=(env -u DD_DIR) label="$lines lines"
  if [[ -n "$dd_dir" ]]; then environment=(env DD_DIR="$dd_dir"); label+=", DD_DIR set"; fi
  "$build/bench_make_control_file" lines "$lines" "$input"
  "${environment[@]}" "$build/bench_measure_run" "$input" "$work/run" "$build/ctlsync" >/dev/null
  cp "$work/run/control.fle" "$work/expected.control.fle"
  cp "$work/run/control.tmp" "$work/expected.control.tmp"
  local floor=("$build/bench_io_floor" "$(stat -c %s "$work/expected.control.tmp")"
               "$(stat -c %s "$work/expected.control.fle")")
  local awk_peer=("$awk" -f "$root/bench/peer.awk") python_peer=("$python" "$root/bench/peer.py")
  (if [[ -n "$dd_dir" ]]; then export DD_DIR="$dd_dir"; else unset DD_DIR; fi
   check_peer awk "$input" "${awk_peer[@]}"
   check_peer Python "$input" "${python_peer[@]}")
  local n="$rounds"
  if ! $smoke && ((lines <= 100)); then n=$((2 * rounds - 1)); fi
  local results
  results="$("${environment[@]}" "$build/bench_alternate" "$n" "$input" "$work/run" \
    -- "$build/ctlsync" -- "${floor[@]}" -- "${awk_peer[@]}" -- "${python_peer[@]}")"
  mapfile -t row <<<"$results"
  printf "| %s (%d round%s) | %.2f ms | %s | %s | %s |\n" "$label" "$n" "$( ((n > 1)) && echo s || true)" \
    "$(awk '{ print $1 / 1e6 }' <<<"${row[0]}")" \
    "$(ratio "${row[1]}")" "$(ratio "${row[2]}")" "$(ratio "${row[3]}")"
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

echo "== Wall time: ctlsync over the C floor, the awk peer ($(basename "$(readlink -f "$awk")")) and the Python peer"
echo "   (medians of the paired ratios of alternating rounds [least, greatest])"
echo
echo "| input | ctlsync, median | ctlsync / C floor | ctlsync / awk | ctlsync / Python |"
echo "|---|---|---|---|---|"
for lines in "${line_counts[@]}"; do
  for dd_dir in "" /srv/data; do compare "$lines" "$dd_dir"; done
done
echo

echo "== Peak resident memory (getrusage of the child)"
for size in "${memory_sizes[@]}"; do peak_memory "$size"; done
awk 'NR == 1 { first = $1 } { last = $1; if ($1 > most) most = $1 }
     END { printf "ctlsync: at most %d KiB; largest input minus smallest: %+d KiB\n", most, last - first }' \
  "$work/peaks"

echo "== In-process benchmarks"
(cd "$work" && "$build/bench_text_files" --benchmark_min_time="$benchmark_time" 2>&1 |
  grep -v 'WARNING.*DEBUG')
