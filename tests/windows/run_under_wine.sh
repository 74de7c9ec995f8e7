#!/bin/sh
# Runs a Windows program under wine, in the prefix of the user who runs it:
# $WINEPREFIX for root, $WINEPREFIX-UID for any other user (40-windows.sh
# makes both), since wine uses only a prefix that its own user owns.
#   run_under_wine.sh PROGRAM.exe [ARGUMENT...]
uid=$(id -u)
if [ "$uid" != 0 ]; then
  WINEPREFIX="$WINEPREFIX-$uid"
  HOME="$WINEPREFIX"
  export WINEPREFIX HOME
fi
exec wine "$@"
