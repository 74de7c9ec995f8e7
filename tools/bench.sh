#!/usr/bin/env bash
# The benchmark of the two Linux builds of ctlsync: whole runs of each against
# its I/O floor, the floor that also makes every call a run's promises make,
# and the job as a tight C loop, each built and linked the same way, and
# against the awk and Python peers; their peak resident memory; the
# instructions (callgrind) and system calls (strace) of a run beside the
# references'; what the Debian package's hardening flags cost; and the
# in-process benchmarks of the text files and the first pass.
#
#   tools/bench.sh [SIZE...]   the full benchmark on inputs of these sizes; a SIZE
#                              is a number of lines, or of bytes ending in KiB, MiB
#                              or GiB. Default: 100 10000 1000000 1GiB, about 20
#                              minutes and 7 GB free disk; without 1GiB, about 3
#                              minutes and little disk.
#   tools/bench.sh --smoke     every step once on small inputs (CI); its figures
#                              mean nothing
#
# The builds, each in its own tree (configured and built here):
#   Debian package  build-bench/, preset bench: the preset package's flags
#                   (dpkg-buildflags, hardening=+all), glibc shared; its floor
#                   is built in the same tree with the same flags
#   static          build-bench-static/, preset bench-static: the portable
#                   tarball's fully static program; its floor is static too
#   unhardened      build-bench-unhardened/, preset bench-unhardened: the
#                   Debian package's build with hardening=-all, timed only
#                   against the hardened one
# A floor linked otherwise than the program it is held against would measure
# the dynamic loader, not the program.
#
# The floor (bench/io_floor.c) is a plain C program that makes the system
# calls the job needs with the byte counts of a run and parses nothing; with
# --promises it makes every further call of a run too (the promised floor).
# The tight loop (bench/tight_loop.c) does the job in plain C with the
# floor's calls: one mask of the CRs per block, lines by bit scans, trims by
# word tests. The peers (bench/peer.awk, bench/peer.py) do the job in a few
# lines each. Every command's files are checked byte for byte against those
# of the Debian package's ctlsync first. The harness (bench/alternate.c) runs all the
# commands of a size round by round in alternating order, each on a fresh,
# durable copy of the input, and gives the median of the paired ratios with
# the least and the greatest, and each command's peak resident memory. The
# instructions and system calls are counted once each, on inputs of at most
# 64 MiB (on 1 GiB callgrind and strace would take many minutes; the counts a
# line are those of 1,000,000 lines).
#
# CTLSYNC_BENCH_DIR: where the inputs go (default: a new directory under
# ${TMPDIR:-/tmp}, removed at the end). CTLSYNC_BENCH_ROUNDS: counted rounds
# for the inputs from 10,000 lines to 256 MiB (default 21); up to 100 lines
# get twice as many and one more, over 256 MiB a quarter (at least 3).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
debian="$root/build-bench" static="$root/build-bench-static" unhardened="$root/build-bench-unhardened"
unset DD_DIR

smoke=false
if [[ "${1:-}" == "--smoke" ]]; then
  smoke=true
  sizes=(100 1000)
  rounds=1
  benchmark_time=0.01
else
  sizes=("$@")
  ((${#sizes[@]})) || sizes=(100 10000 1000000 1GiB)
  rounds="${CTLSYNC_BENCH_ROUNDS:-21}"
  benchmark_time=0.5
fi

# The bytes of a SIZE ending in KiB, MiB or GiB; nothing for a line count.
size_bytes() {
  case "$1" in
    *KiB) echo $(( ${1%KiB} * 1024 )) ;;
    *MiB) echo $(( ${1%MiB} * 1048576 )) ;;
    *GiB) echo $(( ${1%GiB} * 1073741824 )) ;;
    *[!0-9]* | "") echo "bench: a size is a number of lines or of KiB, MiB, GiB: '$1'" >&2; exit 2 ;;
  esac
}
for size in "${sizes[@]}"; do size_bytes "$size" >/dev/null; done

awk="$(command -v awk)" || { echo "bench: no awk on PATH" >&2; exit 1; }
python=/usr/bin/python3
for tool in "$python" /usr/bin/valgrind /usr/bin/strace; do
  [[ -x "$tool" ]] || { echo "bench: $tool is missing (Debian package $(basename "$tool"))" >&2; exit 1; }
done

jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
build() {
  local preset="$1" tree="$2"; shift 2
  (cd "$root" && cmake --preset "$preset" >/dev/null)
  cmake --build "$tree" -j "$jobs" --target "$@" >/dev/null
}
build bench "$debian" ctlsync bench_io_floor bench_tight_loop bench_make_control_file bench_alternate \
  bench_measure_run bench_text_files
build bench-static "$static" ctlsync bench_io_floor bench_tight_loop
build bench-unhardened "$unhardened" ctlsync
tools="$debian"

work="$(mktemp -d "${CTLSYNC_BENCH_DIR:-${TMPDIR:-/tmp}}/ctlsync-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/run"

# Bytes needed at most: the input, the expected two files, and in the run
# directory the copy, the scratch file and a new file beside either.
largest=0
for size in "${sizes[@]}"; do
  bytes="$(size_bytes "$size")"
  bytes="${bytes:-$((size * 40))}"
  ((bytes > largest)) && largest="$bytes"
done
available=$(( $(df --output=avail -k "$work" | tail -1) * 1024 ))
if (( available < 6 * largest + 100 * 1048576 )); then
  echo "bench: not enough free space in $work for a ${largest}-byte input:" >&2
  df -h "$work" >&2
  exit 1
fi

grouped() { sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/' -e 'ta' <<<"$1"; }

# One run on a fresh copy of the input in $work/run.
measure() { "$tools/bench_measure_run" "$input" "$work/run" "$@" >/dev/null; }

# Fails unless the command leaves exactly the files of the reference run.
check_same() {
  local name="$1"; shift
  measure "$@"
  for file in control.fle control.tmp; do
    cmp -s "$work/run/$file" "$work/expected.$file" ||
      { echo "bench: the $name's $file differs from the Debian package's ctlsync's" >&2; exit 1; }
  done
}

instructions() {
  measure /usr/bin/valgrind -q --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@"
  awk '/^(summary|totals):/ { print $2; exit }' "$work/callgrind.out"
}

system_calls() {
  measure /usr/bin/strace -f -c -o "$work/strace.out" "$@"
  awk '$NF == "total" { print $4 }' "$work/strace.out"
}

# "median [least, greatest]" of the ratio of command $1's time to command $2's.
ratio() { awk -v a="$1" -v b="$2" '$1 == "ratio" && $2 == a && $3 == b { printf "%.2f [%.2f, %.2f]", $4, $5, $6 }' \
  "$work/alternate"; }
median_ms() { awk -v a="$1" '$1 == "command" && $2 == a { printf "%.2f ms", $3 / 1e6 }' "$work/alternate"; }
peak_kib() { awk -v a="$1" '$1 == "command" && $2 == a { print $4 }' "$work/alternate"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.2f MiB", k / 1024 }'; }
per_line() { awk -v n="$1" -v l="$2" 'BEGIN { printf "%.0f", n / l }'; }
per_byte() { awk -v n="$1" -v b="$2" 'BEGIN { printf "%.2f", n / b }'; }

: >"$work/times"; : >"$work/references"; : >"$work/counts"; : >"$work/hardening"; : >"$work/peaks"
for size in "${sizes[@]}"; do
  input="$work/input.fle"
  bytes="$(size_bytes "$size")"
  if [[ -n "$bytes" ]]; then
    "$tools/bench_make_control_file" bytes "$bytes" "$input"
    lines="$(wc -l <"$input")"
    label="${size%[KMG]iB} ${size: -3}, $(grouped "$lines") lines"
  else
    "$tools/bench_make_control_file" lines "$size" "$input"
    lines="$size" bytes="$(stat -c %s "$input")"
    label="$(grouped "$lines") lines"
  fi
  input_bytes="$(stat -c %s "$input")"
  measure "$debian/ctlsync"
  cp "$work/run/control.fle" "$work/expected.control.fle"
  cp "$work/run/control.tmp" "$work/expected.control.tmp"
  byte_counts=("$(stat -c %s "$work/expected.control.tmp")" "$(stat -c %s "$work/expected.control.fle")")
  # Numbered from 0: each build's ctlsync, floor, promised floor and tight
  # loop (0 to 3 the Debian package's, 4 to 7 the static), then the peers.
  commands=(
    "$debian/ctlsync" --
    "$debian/bench_io_floor" "${byte_counts[@]}" --
    "$debian/bench_io_floor" --promises "${byte_counts[@]}" --
    "$debian/bench_tight_loop" --
    "$static/ctlsync" --
    "$static/bench_io_floor" "${byte_counts[@]}" --
    "$static/bench_io_floor" --promises "${byte_counts[@]}" --
    "$static/bench_tight_loop" --
    "$awk" -f "$root/bench/peer.awk" --
    "$python" "$root/bench/peer.py")
  check_same "static build" "$static/ctlsync"
  check_same "unhardened build" "$unhardened/ctlsync"
  check_same "tight loop" "$debian/bench_tight_loop"
  check_same "static tight loop" "$static/bench_tight_loop"
  check_same "awk peer" "$awk" -f "$root/bench/peer.awk"
  check_same "Python peer" "$python" "$root/bench/peer.py"

  n="$rounds"
  if ! $smoke; then
    if ((lines <= 100)); then n=$((2 * rounds - 1)); elif ((bytes > 268435456)); then n=$(( rounds / 4 > 3 ? rounds / 4 : 3 )); fi
  fi
  rounds_label="$label ($n round$( ((n == 1)) || echo s))"
  echo "-- $rounds_label: timing" >&2
  "$tools/bench_alternate" "$n" "$input" "$work/run" -- "${commands[@]}" >"$work/alternate"
  printf '| %s | Debian package | %s | %s | %s | %s | %s | %s | %s; floor %s |\n' "$rounds_label" "$(median_ms 0)" \
    "$(ratio 0 1)" "$(ratio 0 2)" "$(ratio 0 3)" "$(ratio 0 8)" "$(ratio 0 9)" \
    "$(mib "$(peak_kib 0)")" "$(mib "$(peak_kib 1)")" >>"$work/times"
  printf '| | static | %s | %s | %s | %s | %s | %s | %s; floor %s |\n' "$(median_ms 4)" \
    "$(ratio 4 5)" "$(ratio 4 6)" "$(ratio 4 7)" "$(ratio 4 8)" "$(ratio 4 9)" \
    "$(mib "$(peak_kib 4)")" "$(mib "$(peak_kib 5)")" >>"$work/times"
  printf '| %s | Debian package | %s | %s | %s |\n' "$rounds_label" "$(ratio 3 1)" "$(ratio 3 2)" "$(ratio 2 1)" \
    >>"$work/references"
  printf '| | static | %s | %s | %s |\n' "$(ratio 7 5)" "$(ratio 7 6)" "$(ratio 6 5)" >>"$work/references"
  echo "$(peak_kib 0) $(peak_kib 4)" >>"$work/peaks"

  if ((bytes <= 67108864)); then
    echo "-- $label: instructions and system calls" >&2
    for build in Debian static; do
      tree="$debian"; [[ "$build" == static ]] && tree="$static"
      program_instructions="$(instructions "$tree/ctlsync")"
      loop_instructions="$(instructions "$tree/bench_tight_loop")"
      floor_instructions="$(instructions "$tree/bench_io_floor" "${byte_counts[@]}")"
      promised_instructions="$(instructions "$tree/bench_io_floor" --promises "${byte_counts[@]}")"
      printf '|%s| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
        "$( [[ "$build" == Debian ]] && echo " $label " || echo " ")" \
        "$( [[ "$build" == Debian ]] && echo "Debian package" || echo static)" \
        "$(grouped "$program_instructions")" "$(grouped "$(per_line "$program_instructions" "$lines")")" \
        "$(per_byte "$program_instructions" "$input_bytes")" \
        "$(grouped "$loop_instructions")" "$(grouped "$(per_line "$loop_instructions" "$lines")")" \
        "$(per_byte "$loop_instructions" "$input_bytes")" \
        "$(grouped "$floor_instructions")" "$(grouped "$promised_instructions")" \
        "$(grouped "$(system_calls "$tree/ctlsync")")" \
        "$(grouped "$(system_calls "$tree/bench_io_floor" --promises "${byte_counts[@]}")")" \
        "$(grouped "$(system_calls "$tree/bench_io_floor" "${byte_counts[@]}")")" >>"$work/counts"
      [[ "$build" == Debian ]] && hardened_instructions="$program_instructions"
    done

    # The hardening's cost: the two builds timed against each other alone,
    # so that every pair of runs is adjacent.
    echo "-- $rounds_label: the hardened build against the unhardened one" >&2
    "$tools/bench_alternate" "$n" "$input" "$work/run" -- "$debian/ctlsync" -- "$unhardened/ctlsync" \
      >"$work/alternate"
    unhardened_instructions="$(instructions "$unhardened/ctlsync")"
    printf '| %s | %s | %s against %s (%s) |\n' "$rounds_label" "$(ratio 0 1)" "$(grouped "$hardened_instructions")" \
      "$(grouped "$unhardened_instructions")" \
      "$(awk -v a="$hardened_instructions" -v b="$unhardened_instructions" 'BEGIN { printf "%+.1f%%", 100 * (a / b - 1) }')" \
      >>"$work/hardening"
  fi
  rm -f "$input" "$work/run/"* "$work/expected."*
done

echo "== ctlsync's two Linux builds, each against the references built and linked the same way"
echo "   Wall time: the medians of the paired ratios of alternating rounds [least, greatest]."
echo "   The floor: the job's calls alone; the promised floor: with every further call of a run;"
echo "   the tight loop: the job in plain C with the floor's calls."
echo "   Peak resident memory: the most of any counted run (getrusage of the child)."
echo
echo "| input | build | ctlsync, median | ctlsync / floor | ctlsync / promised floor | ctlsync / tight loop | ctlsync / awk | ctlsync / Python | peak RSS |"
echo "|---|---|---|---|---|---|---|---|---|"
cat "$work/times"
echo
echo "| input | build | tight loop / floor | tight loop / promised floor | promised floor / floor |"
echo "|---|---|---|---|---|"
cat "$work/references"
awk '{ for (i = 1; i <= 2; ++i) { if (NR == 1) first[i] = $i; last[i] = $i; if ($i > most) most = $i } }
     END { printf "\nctlsync peak RSS at most %d KiB; largest input less smallest: Debian package %+d KiB, static %+d KiB\n",
           most, last[1] - first[1], last[2] - first[2] }' "$work/peaks"
echo
echo "== Instructions (valgrind --tool=callgrind) and system calls (strace -f -c) of one run"
echo
echo "| input | build | ctlsync instructions | a line | a byte | tight loop instructions | a line | a byte | floor instructions | promised floor instructions | ctlsync system calls | promised floor system calls | floor system calls |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
cat "$work/counts"
echo
echo "== What the hardening flags cost: the Debian package's build against the same with hardening=-all"
echo
echo "| input | wall time, hardened / unhardened | instructions, hardened against unhardened |"
echo "|---|---|---|"
cat "$work/hardening"
echo
echo "== In-process benchmarks (the Debian package's build)"
(cd "$work" && "$tools/bench_text_files" --benchmark_min_time="$benchmark_time" 2>&1 |
  grep -v 'WARNING.*DEBUG')
