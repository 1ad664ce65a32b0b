#!/bin/sh
# start PREFIX: make a fresh Wine prefix, keep one wineserver up and start an X
# server for the tests' windows. stop PREFIX: stop all of it again.
set -u
cmd=$1
prefix=$2
display=:97
export WINEPREFIX="$prefix" WINEDEBUG=-all
case "$cmd" in
start)
    if ! [ -e "/tmp/.X11-unix/X${display#:}" ]; then
        Xvfb "$display" -nolisten tcp -screen 0 1024x768x24 >"$prefix.xvfb.log" 2>&1 &
        echo $! >"$prefix.xvfb.pid"
    fi
    if ! [ -f "$prefix/system.reg" ]; then
        rm -rf "$prefix"
        DISPLAY=$display wineboot -i </dev/null >"$prefix.boot.log" 2>&1 || { cat "$prefix.boot.log"; exit 1; }
    fi
    # One persistent wineserver for the run; it is stopped by "stop". Its
    # output must not hold ctest's pipe open.
    wineserver -p </dev/null >/dev/null 2>&1
    DISPLAY=$display wine cmd /c exit </dev/null >/dev/null 2>&1
    exit 0
    ;;
stop)
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    if [ -f "$prefix.xvfb.pid" ]; then
        kill "$(cat "$prefix.xvfb.pid")" 2>/dev/null
        rm -f "$prefix.xvfb.pid"
    fi
    exit 0
    ;;
esac
echo "usage: $0 start|stop PREFIX" >&2
exit 2
