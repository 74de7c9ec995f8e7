#!/bin/sh
# Runs a Windows program under wine, in a prefix of the user who runs it.
# wine uses only a prefix that its own user owns: $WINEPREFIX for the user
# who made it (the one who runs the tests), $WINEPREFIX-UID for any other
# (40-windows.sh, run as root, makes one for user 65534).
#   run_under_wine.sh PROGRAM.exe [ARGUMENT...]
uid=$(id -u)
if [ "$(stat -c %u "$WINEPREFIX")" != "$uid" ]; then
  WINEPREFIX="$WINEPREFIX-$uid"
  HOME="$WINEPREFIX"
  export WINEPREFIX HOME
fi
exec wine "$@"
