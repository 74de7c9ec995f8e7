#!/usr/bin/env bash
# Runs a Windows program under wine, in a prefix of the user who runs it.
# wine uses only a prefix that its own user owns: $WINEPREFIX for the user
# who made it (the one who runs the tests), $WINEPREFIX-UID for any other
# (40-windows.sh, run as root, makes one for user 65534).
#   run_under_wine.sh PROGRAM.exe [ARGUMENT...]
#
# Under load wine itself sometimes fails to start a program: it ends with
# status 1 before the program runs, and says so only as an error of its
# channel "virtual" ("...:err:virtual:... wine: failed to map the shared
# user data: c0000018"), which WINEDEBUG=-all hides: the runner shows that
# channel's errors and keeps them from the program's standard error. Or it
# loses its wineserver ("wine client error:..."), which may come at any
# moment of a run: that is a start that never happened only when standard
# output is a file that got nothing, since ctlsync writes its first line
# there before it does anything else. Such a start, and only such a start,
# is made once more: when the status is 1, wine's lines are all that came
# on standard error, and standard output got nothing; through cmd, when
# cmd's line that it could not start the program is all that came beside
# wine's. A note says so, in the file $CTLSYNC_RUNNER_LOG names or else on
# standard error. Any other failure is the program's, and stays as it is.
# Standard error passes through line by line as it comes, but for wine's
# lines, the last run's start failure shown at its end; signals that end a
# run (Ctrl-C) are handed on to wine.
set -u
uid=$(id -u)
if [ "$(stat -c %u "$WINEPREFIX")" != "$uid" ]; then
  WINEPREFIX="$WINEPREFIX-$uid"
  HOME="$WINEPREFIX"
  export WINEPREFIX HOME
elif [ -n "${CTLSYNC_RUNNER_PREFIXES:-}" ]; then
  # Copies of the prefix let runs side by side use wineservers of their
  # own: with CTLSYNC_RUNNER_PREFIXES=N copies made ($WINEPREFIX-slot-0 and
  # on), a run takes the copy of the wineserver ctest gave its test (the
  # resource "wineservers" of tests/windows/wineservers.json, which one test
  # at a time holds), or without one that of its parent's process number
  # modulo N: the runs of one test share one wineserver, which their locks
  # and sharing modes need.
  given=${CTEST_RESOURCE_GROUP_0_WINESERVERS:-}
  if [ -n "$given" ]; then
    given=${given#id:}
    slot=${given%%,*}
  else
    slot=$((PPID % CTLSYNC_RUNNER_PREFIXES))
  fi
  if [ -d "$WINEPREFIX-slot-$slot" ]; then
    WINEPREFIX="$WINEPREFIX-slot-$slot"
    export WINEPREFIX
  fi
fi

# On a terminal, standard error stays the terminal, where the program's
# console is and its lines keep their order with standard output: such a
# run is started once, as it is.
if [ -t 2 ]; then exec wine "$@"; fi

WINEDEBUG="${WINEDEBUG:+$WINEDEBUG,}err+virtual"
export WINEDEBUG
wine_lines=':err:virtual:|failed to map the shared user data|^wine client error:'
map_failure='failed to map the shared user data'
client_error='^wine client error:'
cmd_cannot_start="^Can't recognize '.*' as an internal or external command, or batch script\\.$(printf '\r')?\$"
notes=$(mktemp -d)
trap 'rm -rf "$notes"' EXIT

output_size() {  # the size of standard output when it is a file, else nothing
  if [ -f "/proc/$$/fd/1" ]; then stat -L -c %s "/proc/$$/fd/1"; fi
}

# Runs wine once: its status in $status; its own start failure in
# $notes/wine, anything else on standard error in $notes/other too. wine's
# standard error is a file, which the filter follows until wine has ended:
# the helper processes a wineserver starts keep the standard error of the
# program that started them, and a pipe would not end while they live.
run_wine() {
  rm -f "$notes/wine"
  : >"$notes/other"
  : >"$notes/errors"
  wine "$@" 0<&0 2>>"$notes/errors" &
  local pid=$!
  tail -s 0.05 -c +1 -f --pid="$pid" "$notes/errors" |
    LC_ALL=C sed -E -u -e "\\%$wine_lines%{w $notes/wine" -e 'd}' -e "w $notes/other" >&2 &
  local filter=$!
  trap 'kill -INT "$pid" 2>/dev/null' INT
  trap 'kill -TERM "$pid" 2>/dev/null' TERM
  # wait returns early for a signal trapped; wait again until wine has ended.
  while :; do
    wait "$pid"
    status=$?
    kill -0 "$pid" 2>/dev/null || break
  done
  trap - INT TERM
  wait "$filter"  # its last lines are out
}

# Whether the run that just ended never started: wine's start failure, no
# output, and a status of 1 with nothing else on standard error; or, for a
# program started through cmd (as the case of two drive letters does), the
# line cmd gives when wine could not start it, whatever cmd's status: cmd
# starts that program only, and wine says so only when a process did not
# start. A lost wineserver counts only where standard output is a file.
never_started() {
  [ "$(output_size)" = "$size_before" ] || return 1
  if ! grep -q "$map_failure" "$notes/wine"; then
    [ -n "$size_before" ] && grep -Eq "$client_error" "$notes/wine" || return 1
  fi
  if [ "$1" = cmd ]; then
    ! LC_ALL=C grep -Eqv "$cmd_cannot_start" "$notes/other"
  else
    [ "$status" -eq 1 ] && [ ! -s "$notes/other" ]
  fi
}

size_before=$(output_size)
run_wine "$@"
start_failure="$map_failure|$client_error"
if never_started "$1"; then
  note="run_under_wine.sh: wine failed to start $1 ($(grep -E -m 1 "$start_failure" "$notes/wine")); starting it once more"
  if [ -n "${CTLSYNC_RUNNER_LOG:-}" ]; then echo "$note" >>"$CTLSYNC_RUNNER_LOG"; else echo "$note" >&2; fi
  run_wine "$@"
fi
# wine's lines of a start that failed again, or of a wineserver lost, are shown.
grep -E "$start_failure" "$notes/wine" >&2 2>/dev/null
# A run that a signal ended ends this script with the same signal.
if [ "$status" -gt 128 ]; then
  signal=$((status - 128))
  trap - EXIT
  rm -rf "$notes"
  kill -s "$(kill -l "$signal")" $$
fi
exit "$status"
