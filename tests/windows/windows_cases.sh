#!/usr/bin/env bash
# Windows-only whole-program cases: a control file or scratch file held open
# by another program, the read-only attribute, names in upper and mixed case,
# a directory that takes no new entry, a file of two names, a full disk (also
# under a file written in place), a folder whose files' temporary names pass
# 260 characters, the console's key prompt, Ctrl-C, and ten runs at once in
# one directory.
# Each case runs ctlsync.exe in a fresh directory and compares what it leaves
# and prints, byte for byte, with what the Linux build does on the same input.
#
#   windows_cases.sh CTLSYNC_EXE HOLD_OPEN_EXE LINUX_CTLSYNC
#
# The .exe files run through $CTLSYNC_RUNNER (default: wine), with the
# WINEPREFIX the caller set up; one case runs as user 65534, for whom the
# runner must find a prefix too (run_under_wine.sh does). That case and the
# one that mounts a file system need root; for any other user they are
# skipped, each with its reason.
set -uo pipefail

exe=$(realpath "$1")
hold_open=$(realpath "$2")
linux=$(realpath "$3")
read -r -a runner <<<"${CTLSYNC_RUNNER:-wine}"

work=$(mktemp -d)
cleanup() {
  grep -o " $work/[^ ]*" /proc/mounts | xargs -r umount
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
skipped=0
failures=()

# A control file with records of every kind: the record that is left out,
# blanks to trim, drive prefixes of drive-kept files, old assignments, a line
# that is not a record.
control=$'C          B0000 0000 0000\r\n  ALPHA record  \r\nF QDETIN       D:QDETIN.DAT\r\nF SORTNT       E:SORTNT.TMP\r\nF OLDONE       OLDONE.DAT\r\nlower case line\r\nZULU\r\n'
old_scratch=$'old scratch\r\n'

# What the Linux build makes of $control: its control.fle, control.tmp and
# standard output, and the start lines alone (before a report).
reference=$work/reference
mkdir "$reference"
printf '%s' "$control" >"$reference/control.fle"
(cd "$reference" && env -u DD_DIR "$linux" >"$work/reference.out")
start_lines=$'Updating file names in control file ......\r\n\r\n'
# The report of a failure at the first open of the first pass: the location
# of that call site, as the Linux build reports a missing control file.
missing=$work/missing
mkdir "$missing"
(cd "$missing" && env -u DD_DIR "$linux" >"$work/missing.out")
first_open_location=$(grep -ao '[0-9A-F]\{4\}:[0-9A-F]\{4\}' "$work/missing.out")

check() {  # check DESCRIPTION CONDITION...
  local description=$1
  shift
  if "$@"; then return 0; fi
  case_failures+=("$description")
  return 0
}

same_bytes() { cmp -s "$1" "$2"; }
has_bytes() { [[ "$(od -An -tx1 -v "$1")" == "$(printf '%s' "$2" | od -An -tx1 -v)" ]]; }
entries_are() {  # entries_are DIR NAME... (sorted, hidden ones included)
  local dir=$1
  shift
  [[ "$(cd "$dir" && LC_ALL=C ls -A | tr '\n' ' ')" == "$* " ]]
}
# The start lines (none after --check) and the one report line of MESSAGE,
# exactly; at LOCATION when one is given, otherwise at any location of the
# right form.
report_matches() {  # report_matches OUTPUT MESSAGE [LOCATION]
  local location before=$start_lines
  ((${#arguments[@]} > 0)) && before=""
  location=$(grep -ao '[0-9A-F]\{4\}:[0-9A-F]\{4\}' "$1" | head -n 1)
  [[ -n "$location" && "$location" == "${3:-$location}" ]] &&
    has_bytes "$1" "$before"$'\r\n'"$2 in module CTLSYNC  at address $location"$'\r\n'
}
read_only() { [[ "$(stat -c %A "$1")" != *w* ]]; }

# What each case that needs root needs it for.
declare -A needs_root=(
  [directory_takes_no_new_entry]="run ctlsync.exe as user 65534"
  [disk_full]="mount a small tmpfs"
  [disk_full_in_place]="mount a small tmpfs"
)

run_case() {  # run_case NAME: sets up $dir, runs case_NAME, records the outcome
  local name=$1
  if [[ -n "${needs_root[$name]:-}" && $(id -u) -ne 0 ]]; then
    skipped=$((skipped + 1))
    echo "[ SKIP ] $name: needs root to ${needs_root[$name]} (CI runs as root)"
    return
  fi
  dir=$work/$name
  mkdir "$dir"
  case_failures=()
  arguments=()
  "case_$name"
  if ((${#case_failures[@]} == 0)); then
    passed=$((passed + 1))
    echo "[ PASS ] $name"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "[ FAIL ] $name: ${case_failures[*]}"
  fi
}

ctlsync() {  # ctlsync [hold_open MODE FILE]: runs ctlsync.exe in $dir with $arguments
  (cd "$dir" && env -u DD_DIR "${runner[@]}" "$@" "$exe" "${arguments[@]}" >"$dir.out" 2>"$dir.err" </dev/null)
  status=$?
}

case_control_file_held_without_sharing() {
  printf '%s' "$control" >"$dir/control.fle"
  printf '%s' "$old_scratch" >"$dir/control.tmp"
  ctlsync "$hold_open" none control.fle
  check "exit status $status, not 70" test "$status" -eq 70
  check "report" report_matches "$dir.out" "Permission denied" "$first_open_location"
  check "control.fle changed" has_bytes "$dir/control.fle" "$control"
  check "control.tmp changed" has_bytes "$dir/control.tmp" "$old_scratch"
  check "entries" entries_are "$dir" control.fle control.tmp
}

case_scratch_file_held_without_sharing() {
  printf '%s' "$control" >"$dir/control.fle"
  printf '%s' "$old_scratch" >"$dir/control.tmp"
  ctlsync "$hold_open" none control.tmp
  check "exit status $status, not 70" test "$status" -eq 70
  check "report" report_matches "$dir.out" "Permission denied"
  check "control.fle changed" has_bytes "$dir/control.fle" "$control"
  check "control.tmp changed" has_bytes "$dir/control.tmp" "$old_scratch"
  check "entries" entries_are "$dir" control.fle control.tmp
}

# Another program has the file open as the C run time opens files: reading
# and writing shared, but not replacing. The file cannot be replaced, but it
# can be written in place, and so it is: the run gives what the Linux build
# gives.
case_control_file_held_with_run_time_sharing() {
  printf '%s' "$control" >"$dir/control.fle"
  ctlsync "$hold_open" read-write control.fle
  check "exit status $status, not 0" test "$status" -eq 0
  check "output differs from Linux" same_bytes "$dir.out" "$work/reference.out"
  check "control.fle differs from Linux" same_bytes "$dir/control.fle" "$reference/control.fle"
  check "control.tmp differs from Linux" same_bytes "$dir/control.tmp" "$reference/control.tmp"
  check "entries" entries_are "$dir" control.fle control.tmp
}

case_scratch_file_held_with_run_time_sharing() {
  printf '%s' "$control" >"$dir/control.fle"
  printf '%s' "$old_scratch" >"$dir/control.tmp"
  ctlsync "$hold_open" read-write control.tmp
  check "exit status $status, not 0" test "$status" -eq 0
  check "output differs from Linux" same_bytes "$dir.out" "$work/reference.out"
  check "control.fle differs from Linux" same_bytes "$dir/control.fle" "$reference/control.fle"
  check "control.tmp differs from Linux" same_bytes "$dir/control.tmp" "$reference/control.tmp"
  check "entries" entries_are "$dir" control.fle control.tmp
}

case_control_file_read_only() {
  printf '%s' "$control" >"$dir/control.fle"
  (cd "$dir" && "${runner[@]}" attrib +r control.fle >/dev/null 2>&1)
  check "attribute not set up" read_only "$dir/control.fle"
  ctlsync
  check "exit status $status, not 75" test "$status" -eq 75
  check "report" report_matches "$dir.out" "Path/File access error"
  check "control.fle changed" has_bytes "$dir/control.fle" "$control"
  check "control.fle no longer read-only" read_only "$dir/control.fle"
  check "control.tmp differs from Linux" same_bytes "$dir/control.tmp" "$reference/control.tmp"
  check "entries" entries_are "$dir" control.fle control.tmp
}

# The check meets the refusals of a run where the run meets them, and makes
# nothing to find them out.
# A run writes such a file in place, so the check foresees a change.
case_check_control_file_held_with_run_time_sharing() {
  printf '%s' "$control" >"$dir/control.fle"
  mkdir "$dir.linux"
  printf '%s' "$control" >"$dir.linux/control.fle"
  (cd "$dir.linux" && env -u DD_DIR "$linux" --check >"$dir.linux.out" </dev/null)
  arguments=(--check)
  ctlsync "$hold_open" read-write control.fle
  check "exit status $status, not 1" test "$status" -eq 1
  check "diff differs from Linux" same_bytes "$dir.out" "$dir.linux.out"
  check "control.fle changed" has_bytes "$dir/control.fle" "$control"
  check "entries" entries_are "$dir" control.fle
}

case_check_control_file_read_only() {
  printf '%s' "$control" >"$dir/control.fle"
  (cd "$dir" && "${runner[@]}" attrib +r control.fle >/dev/null 2>&1)
  arguments=(--check)
  ctlsync
  check "exit status $status, not 75" test "$status" -eq 75
  # The check's standard output is the diff's alone: the report and its
  # detail line go to standard error.
  check "standard output not empty" test ! -s "$dir.out"
  # (wine may put lines of its own on standard error before them)
  check "report" grep -aq $'^Path/File access error in module CTLSYNC  at address [0-9A-F]\\{4\\}:[0-9A-F]\\{4\\}\r$' "$dir.err"
  check "detail" grep -aq $'^ctlsync: control.fle: cannot create: .*[^.]\r$' "$dir.err"
  check "control.fle changed" has_bytes "$dir/control.fle" "$control"
  check "entries" entries_are "$dir" control.fle
}

case_scratch_file_read_only() {
  printf '%s' "$control" >"$dir/control.fle"
  printf '%s' "$old_scratch" >"$dir/control.tmp"
  (cd "$dir" && "${runner[@]}" attrib +r control.tmp >/dev/null 2>&1)
  ctlsync
  check "exit status $status, not 75" test "$status" -eq 75
  check "report" report_matches "$dir.out" "Path/File access error"
  check "control.fle changed" has_bytes "$dir/control.fle" "$control"
  check "control.tmp changed" has_bytes "$dir/control.tmp" "$old_scratch"
  check "control.tmp no longer read-only" read_only "$dir/control.tmp"
  check "entries" entries_are "$dir" control.fle control.tmp
}

case_upper_case_names() {
  printf '%s' "$control" >"$dir/CONTROL.FLE"
  printf '%s' "$old_scratch" >"$dir/CONTROL.TMP"
  ctlsync
  check "exit status $status, not 0" test "$status" -eq 0
  check "output differs from Linux" same_bytes "$dir.out" "$work/reference.out"
  check "CONTROL.FLE differs from Linux" same_bytes "$dir/CONTROL.FLE" "$reference/control.fle"
  check "CONTROL.TMP differs from Linux" same_bytes "$dir/CONTROL.TMP" "$reference/control.tmp"
  check "entries" entries_are "$dir" CONTROL.FLE CONTROL.TMP
}

case_mixed_case_control_file_and_new_scratch_file() {
  printf '%s' "$control" >"$dir/Control.Fle"
  ctlsync
  check "exit status $status, not 0" test "$status" -eq 0
  check "output differs from Linux" same_bytes "$dir.out" "$work/reference.out"
  check "Control.Fle differs from Linux" same_bytes "$dir/Control.Fle" "$reference/control.fle"
  check "control.tmp differs from Linux" same_bytes "$dir/control.tmp" "$reference/control.tmp"
  check "entries" entries_are "$dir" Control.Fle control.tmp
}

# A directory that takes no new entry from the user who runs the updater,
# holding files that user may write: both files are written in place, with
# the same bytes as the Linux build gives in the same directory. User 65534
# may not reach the build directories (a clone under a private directory),
# so the programs and the runner's script run from copies beside the case.
case_directory_takes_no_new_entry() {
  local linux_dir=$dir-linux programs=$dir-programs
  mkdir "$linux_dir" "$programs"
  cp "$linux" "$exe" "$programs/"
  local shared_runner=("${runner[@]}")
  if [[ -f "${runner[0]}" ]]; then
    cp "${runner[0]}" "$programs/"
    shared_runner[0]=$programs/$(basename "${runner[0]}")
  fi
  chmod 755 "$work" "$dir" "$linux_dir" "$programs"
  local d
  for d in "$dir" "$linux_dir"; do
    printf '%s' "$control" >"$d/control.fle"
    printf '%s' "$old_scratch" >"$d/control.tmp"
    chown 65534:65534 "$d/control.fle" "$d/control.tmp"
  done
  (cd "$linux_dir" && env -u DD_DIR setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$programs/$(basename "$linux")" >"$linux_dir.out" </dev/null)
  (cd "$dir" && env -u DD_DIR setpriv --reuid=65534 --regid=65534 --clear-groups \
    "${shared_runner[@]}" "$programs/$(basename "$exe")" >"$dir.out" 2>"$dir.err" </dev/null)
  status=$?
  chmod 700 "$work"
  check "exit status $status, not 0" test "$status" -eq 0
  check "output differs from Linux" same_bytes "$dir.out" "$linux_dir.out"
  check "control.fle differs from Linux" same_bytes "$dir/control.fle" "$linux_dir/control.fle"
  check "control.tmp differs from Linux" same_bytes "$dir/control.tmp" "$linux_dir/control.tmp"
  check "entries" entries_are "$dir" control.fle control.tmp
}

# A control file of two names, the other in another directory (installations
# that share one control file through a hard link): it is written in place,
# so that both names see the new records and it stays one file.
case_control_file_with_a_second_name() {
  printf '%s' "$control" >"$dir/control.fle"
  mkdir "$dir-elsewhere"
  ln "$dir/control.fle" "$dir-elsewhere/shared.fle"
  ctlsync
  check "exit status $status, not 0" test "$status" -eq 0
  check "control.fle differs from Linux" same_bytes "$dir/control.fle" "$reference/control.fle"
  check "the second name differs from Linux" same_bytes "$dir-elsewhere/shared.fle" "$reference/control.fle"
  check "no longer one file of two names" test "$(stat -c %h "$dir/control.fle")" -eq 2
  check "entries" entries_are "$dir" control.fle control.tmp
}

# A folder of 245 characters as Windows names it (Z: and the Unix path):
# control.fle and control.tmp stay below 260 characters, their temporary
# names do not. Both are made and replaced as in any folder, the first
# control.tmp new. (Wine starts a program only in a folder of up to about
# 260 characters; the unit tests name deeper ones by full paths.)
case_folder_whose_temporary_names_pass_260_characters() {
  local deep=$dir part=a-folder-of-a-long-path-a-folder-of-a-long-path
  while ((2 + ${#deep} + 1 + ${#part} <= 240)); do deep=$deep/$part; done
  deep=$deep/$(printf '%*s' $((245 - 2 - ${#deep} - 1)) '' | tr ' ' x)
  mkdir -p "$deep"
  printf '%s' "$control" >"$deep/control.fle"
  (cd "$deep" && env -u DD_DIR "${runner[@]}" "$exe" >"$dir.out" 2>"$dir.err" </dev/null)
  status=$?
  check "folder of ${#deep} + 2 characters, not 245" test $((2 + ${#deep})) -eq 245
  check "exit status $status, not 0" test "$status" -eq 0
  check "output differs from Linux" same_bytes "$dir.out" "$work/reference.out"
  check "control.fle differs from Linux" same_bytes "$deep/control.fle" "$reference/control.fle"
  check "control.tmp differs from Linux" same_bytes "$deep/control.tmp" "$reference/control.tmp"
  check "entries" entries_are "$deep" control.fle control.tmp
}

# A disk that fills during the first pass (a small tmpfs each): the same
# report as on Linux, the control file as it was, nothing else left.
case_disk_full() {
  local linux_dir=$dir-linux
  mkdir "$linux_dir"
  local d
  for d in "$dir" "$linux_dir"; do
    mount -t tmpfs -o size=16k tmpfs "$d"
    yes $'ALPHA record that fills the disk\r' | head -n 400 >"$d/control.fle"
  done
  (cd "$linux_dir" && env -u DD_DIR "$linux" >"$linux_dir.out" </dev/null)
  ctlsync
  check "exit status $status, not 61" test "$status" -eq 61
  check "output differs from Linux" same_bytes "$dir.out" "$linux_dir.out"
  check "control.fle differs from Linux" same_bytes "$dir/control.fle" "$linux_dir/control.fle"
  check "entries" entries_are "$dir" control.fle
  umount "$dir" "$linux_dir"
}

# A disk that is full when the rewrite pass writes the control file in
# place (a small tmpfs each; both files have a second name, and control.tmp
# is as the first pass writes it): the room for the longer new control file
# is reserved before its old bytes give way, so the run ends with the same
# report as on Linux and the control file whole; once there is room, the
# next run writes what the Linux build writes.
case_disk_full_in_place() {
  local linux_dir=$dir-linux records
  mkdir "$linux_dir"
  records=$(yes $'P PARAMETER RECORD OF THE SUITE\r' | head -n 120)$'\n'
  local d
  for d in "$dir" "$linux_dir"; do
    mount -t tmpfs -o size=64k tmpfs "$d"
    printf '%s' "$records" >"$d/control.tmp"
    printf '%s%s' "$records" $'F SORTNT     E:SORTNOTE.FLE\r\n' >"$d/control.fle"
    cp "$d/control.fle" "$d.old"
    ln "$d/control.fle" "$d/second.fle"
    ln "$d/control.tmp" "$d/second.tmp"
    dd if=/dev/zero of="$d/filler" bs=4096 2>/dev/null
  done
  (cd "$linux_dir" && env -u DD_DIR "$linux" >"$linux_dir.out" </dev/null)
  ctlsync
  check "exit status $status, not 61" test "$status" -eq 61
  check "output differs from Linux" same_bytes "$dir.out" "$linux_dir.out"
  check "control.fle is not the old one" same_bytes "$dir/control.fle" "$dir.old"
  check "the Linux build's control.fle is not the old one" same_bytes "$linux_dir/control.fle" "$linux_dir.old"
  rm "$dir/filler" "$linux_dir/filler"
  (cd "$linux_dir" && env -u DD_DIR "$linux" >"$linux_dir.out" </dev/null)
  ctlsync
  check "next run: exit status $status, not 0" test "$status" -eq 0
  check "next run: control.fle differs from Linux" same_bytes "$dir/control.fle" "$linux_dir/control.fle"
  check "next run: the second name differs" same_bytes "$dir/second.fle" "$dir/control.fle"
  check "entries" entries_are "$dir" control.fle control.tmp second.fle second.tmp
  umount "$dir" "$linux_dir"
}

# The console: a terminal as standard input and output (through script),
# where wine gives ctlsync.exe a console. A key typed before the program
# starts is discarded; the report and its detail line are followed by the
# key prompt; the run waits for one more key, which is not echoed, and then
# ends with 53.
case_console_key_prompt() {
  console_key_prompt "Updating file names in control file ...... "
}

# The check on the console: no colours, no start lines, the same report and
# detail line (on standard error), and no key prompt: it ends at once.
case_check_console_key_prompt() {
  local command
  command=$(printf '%q ' env -u DD_DIR "${runner[@]}" "$exe" --check)
  (cd "$dir" && timeout 60 script -qfec "$command" "$dir.screen" </dev/null >/dev/null 2>&1
   echo $? >"$dir.status")
  status=$(cat "$dir.status")
  check "exit status $status, not 53" test "$status" -eq 53
  local text
  text=$(tr -d '\000' <"$dir.screen" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -s ' \r\n' '   ')
  check "yellow set" test -z "$(grep -aE $'\x1b\\[([0-9]*;)*93[;m]' "$dir.screen")"
  check "screen text" test -z "${text##*"File not found in module CTLSYNC at address $first_open_location ctlsync: control.fle: cannot open: "*}"
  check "a key prompt" test "${text/Hit any key/}" == "$text"
}

console_key_prompt() {  # console_key_prompt START_TEXT ("" for none, and no colours)
  mkfifo "$dir.keys"
  local command
  command=$(printf '%q ' env -u DD_DIR "${runner[@]}" "$exe" "${arguments[@]}")
  (cd "$dir" && script -qfec "$command" "$dir.screen" <"$dir.keys" >/dev/null 2>&1
   echo $? >"$dir.status") &
  local run=$!
  exec {keys}>"$dir.keys"
  printf a >&"$keys"  # typed ahead
  local prompt="Hit any key to return to system"
  for _ in $(seq 1000); do
    grep -aq "$prompt" "$dir.screen" 2>/dev/null && break
    sleep 0.01
  done
  sleep 1
  check "did not wait for a key" test ! -e "$dir.status"
  (trap "" PIPE; printf x >&"$keys") 2>/dev/null  # the run may be over already
  exec {keys}>&-
  # A run that a key does not end fails the case rather than stop the stage:
  # after a minute its wine processes are ended.
  for _ in $(seq 600); do
    [[ -e "$dir.status" ]] && break
    sleep 0.1
  done
  if [[ ! -e "$dir.status" ]]; then
    case_failures+=("did not end within a minute of the key")
    wineserver -k 2>/dev/null
  fi
  wait "$run"
  status=$(cat "$dir.status")
  check "exit status $status, not 53" test "$status" -eq 53
  # The text on the screen without wine's control sequences and blank runs.
  local text
  text=$(tr -d '\000' <"$dir.screen" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -s ' \r\n' '   ')
  if [[ -n "$1" ]]; then
    check "yellow not set" grep -aqE $'\x1b\\[([0-9]*;)*93[;m]' "$dir.screen"
  else
    check "yellow set" test -z "$(grep -aE $'\x1b\\[([0-9]*;)*93[;m]' "$dir.screen")"
  fi
  check "screen text" test -z "${text##*"$1File not found in module CTLSYNC at address $first_open_location ctlsync: control.fle: cannot open: "*" $prompt "*}"
  [[ -z "$1" ]] && check "start lines shown" test "${text/Updating file names/}" == "$text"
  local after=${text##*"$prompt"}
  after=${after%%Script done*}
  check "a key echoed after the prompt" test "${after//[ax]/}" == "$after"
}

# Ctrl-C while the first pass writes: the temporary file beside control.tmp
# goes, and the process ends as Ctrl-C ends it (STATUS_CONTROL_C_EXIT, whose
# low byte is 58). The control file is long enough for the pass to be caught
# at work; the case waits for the temporary file to appear, then interrupts.
case_interrupted_while_writing() {
  yes $'  ALPHA record long enough to take a while to copy  \r' | head -n 1000000 >"$dir/control.fle"
  local before
  before=$(sha256sum <"$dir/control.fle")
  (cd "$dir" && exec env -u DD_DIR "${runner[@]}" "$exe" >"$dir.out" 2>"$dir.err" </dev/null) &
  local run=$!
  local temporary=""
  for _ in $(seq 1000); do
    temporary=$(cd "$dir" && ls -A | grep -F '.control.tmp.' || true)
    [[ -n "$temporary" ]] && break
    sleep 0.01
  done
  kill -INT "$run"
  wait "$run"
  status=$?
  check "no temporary file was seen" test -n "$temporary"
  check "exit status $status, not 58" test "$status" -eq 58
  check "control.fle changed" test "$(sha256sum <"$dir/control.fle")" == "$before"
  check "entries" entries_are "$dir" control.fle
}

# Ten runs at once in one directory, round after round, as the launchers
# start them: they take turns, so each succeeds, and the files end as ten
# runs one after the other leave them (the Linux build's, run ten times).
# The control file is large enough for runs started together to overlap,
# and its scratch file changes from the first run to the second, so the
# files show which run read last.
case_overlapping_runs() {
  local large=$dir.control
  { printf '%s' "$control"
    yes $'  K RECORD long enough for the runs to overlap   \r' | head -n 20000; } >"$large"
  local in_turn=$dir/in-turn
  mkdir "$in_turn"
  cp "$large" "$in_turn/control.fle"
  local i round
  for i in $(seq 10); do (cd "$in_turn" && env -u DD_DIR "$linux" >/dev/null </dev/null); done
  for round in $(seq 5); do
    local d=$dir/round-$round
    mkdir "$d"
    cp "$large" "$d/control.fle"
    local runs=()
    for i in $(seq 10); do
      (cd "$d" && exec env -u DD_DIR "${runner[@]}" "$exe" >"$d.out-$i" 2>"$d.err-$i" </dev/null) &
      runs+=($!)
    done
    for i in $(seq 10); do
      wait "${runs[$((i - 1))]}"
      status=$?
      check "round $round, run $i: exit status $status, not 0" test "$status" -eq 0
      check "round $round, run $i: output" has_bytes "$d.out-$i" "$start_lines"
    done
    check "round $round: control.fle differs from ten runs in turn" same_bytes "$d/control.fle" "$in_turn/control.fle"
    check "round $round: control.tmp differs from ten runs in turn" same_bytes "$d/control.tmp" "$in_turn/control.tmp"
    check "round $round: entries" entries_are "$d" control.fle control.tmp
  done
}

# One folder reached by two drive letters, as SUBST or a mapped drive gives
# it: here two drive letters of wine's, one for the folder itself and one for
# the folder above it. Runs through either, five of each at once, take turns
# on the one control file, so each succeeds and the files end as ten runs in
# turn leave them.
case_folder_by_two_drive_letters() {
  local letters=$WINEPREFIX/dosdevices
  local first second
  for first in m n o p q r s t u v w x y; do [[ ! -e "$letters/$first:" && ! -L "$letters/$first:" ]] && break; done
  for second in n o p q r s t u v w x y; do
    [[ "$second" > "$first" && ! -e "$letters/$second:" && ! -L "$letters/$second:" ]] && break
  done
  local large=$dir.control
  { printf '%s' "$control"
    yes $'  K RECORD long enough for the runs to overlap   \r' | head -n 20000; } >"$large"
  local in_turn=$dir/in-turn
  mkdir "$in_turn"
  cp "$large" "$in_turn/control.fle"
  local i round
  for i in $(seq 10); do (cd "$in_turn" && env -u DD_DIR "$linux" >/dev/null </dev/null); done
  local windows_exe="Z:${exe//\//\\}"
  for round in $(seq 3); do
    local d=$dir/round-$round
    mkdir -p "$d/folder"
    cp "$large" "$d/folder/control.fle"
    ln -s "$d/folder" "$letters/$first:"
    ln -s "$d" "$letters/$second:"
    local runs=()
    for i in $(seq 10); do
      local folder="${first^^}:\\"
      ((i % 2 == 0)) && folder="${second^^}:\\folder"
      (cd "$d" && exec env -u DD_DIR "${runner[@]}" cmd /c "cd /d $folder && $windows_exe" \
        >"$d.out-$i" 2>"$d.err-$i" </dev/null) &
      runs+=($!)
    done
    for i in $(seq 10); do
      wait "${runs[$((i - 1))]}"
      status=$?
      check "round $round, run $i: exit status $status, not 0" test "$status" -eq 0
      check "round $round, run $i: output" has_bytes "$d.out-$i" "$start_lines"
    done
    rm "$letters/$first:" "$letters/$second:"
    check "round $round: control.fle differs from ten runs in turn" same_bytes "$d/folder/control.fle" "$in_turn/control.fle"
    check "round $round: control.tmp differs from ten runs in turn" same_bytes "$d/folder/control.tmp" "$in_turn/control.tmp"
    check "round $round: entries" entries_are "$d/folder" control.fle control.tmp
  done
}

for name in control_file_held_without_sharing scratch_file_held_without_sharing \
  control_file_held_with_run_time_sharing scratch_file_held_with_run_time_sharing \
  control_file_read_only scratch_file_read_only \
  check_control_file_held_with_run_time_sharing check_control_file_read_only upper_case_names \
  mixed_case_control_file_and_new_scratch_file directory_takes_no_new_entry \
  control_file_with_a_second_name disk_full disk_full_in_place \
  folder_whose_temporary_names_pass_260_characters console_key_prompt check_console_key_prompt \
  interrupted_while_writing overlapping_runs folder_by_two_drive_letters; do
  run_case "$name"
done

echo "windows cases: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
