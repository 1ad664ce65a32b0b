#!/bin/sh
# qkdebugview.exe under Wine without an X display, as a user starts it from a
# shell without DISPLAY: it must end with 1 and say what to do (set DISPLAY or
# start an X server), not only the code of the failed CreateWindowExW.
# Usage: check-viewer-no-display.sh QKDEBUGVIEW_EXE   (WINEPREFIX from the environment)
set -u
out=$(env -u DISPLAY timeout 120 wine "$1" --count 1 2>&1)
rc=$?
printf '%s\n' "$out"
[ $rc -eq 1 ] || { echo "FAILED: exit status $rc, not 1"; exit 1; }
for want in "cannot create the window of class QK_DEBUG_VIEW" "there is no display" "set DISPLAY" "Xvfb"; do
    printf '%s\n' "$out" | grep -q "$want" || { echo "FAILED: no \"$want\" in what it said"; exit 1; }
done
printf '%s\n' "$out" | grep -q "listening" && { echo "FAILED: it says it listens"; exit 1; }
echo "no display: exit 1 with the reason"
