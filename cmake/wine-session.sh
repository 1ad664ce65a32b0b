#!/bin/sh
# start PREFIX [win64]: make a fresh Wine prefix (with win64, a 64-bit one,
# WINEARCH=win64, which 64-bit programs need), keep one wineserver up and start
# an X server of our own for the tests' windows, on a display that Xvfb picks
# as free (-displayfd); its number goes to PREFIX.display, where wine-run.sh
# reads it. stop PREFIX: stop all of it again.
set -u
cmd=$1
prefix=$2
arch=${3:-}
export WINEPREFIX="$prefix" WINEDEBUG=-all
case "$arch" in
'') ;;
win64) export WINEARCH=win64 ;;
*) echo "$0: the prefix's architecture is win64 or not given, not $arch" >&2; exit 2 ;;
esac

stop_xvfb() {
    if [ -f "$prefix.xvfb.pid" ]; then
        # Only the X server that this script started: a number left by an
        # interrupted run may belong to another process by now.
        pid=$(cat "$prefix.xvfb.pid")
        case "$pid" in ''|*[!0-9]*) ;; *)
            [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Xvfb ] && kill "$pid" 2>/dev/null ;;
        esac
        rm -f "$prefix.xvfb.pid"
    fi
    rm -f "$prefix.display"
}

case "$cmd" in
start)
    mkdir -p "$(dirname "$prefix")"
    # An X server left by an interrupted run of this build folder goes first.
    stop_xvfb
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$prefix.display.new" >"$prefix.xvfb.log" 2>&1 &
    echo $! >"$prefix.xvfb.pid"
    n=0
    until [ -s "$prefix.display.new" ]; do
        n=$((n + 1))
        if [ $n -gt 100 ] || ! kill -0 "$(cat "$prefix.xvfb.pid")" 2>/dev/null; then
            echo "Xvfb did not start:"; cat "$prefix.xvfb.log"; stop_xvfb; exit 1
        fi
        sleep 0.1
    done
    mv "$prefix.display.new" "$prefix.display"
    display=":$(tr -dc 0-9 <"$prefix.display")"
    # A prefix of another architecture (a build folder reused) is made anew.
    if [ -n "$arch" ] && [ -f "$prefix/system.reg" ] && ! grep -qx "#arch=$arch" "$prefix/system.reg"; then
        rm -rf "$prefix"
    fi
    if ! [ -f "$prefix/system.reg" ]; then
        rm -rf "$prefix"
        DISPLAY=$display wineboot -i </dev/null >"$prefix.boot.log" 2>&1 || { cat "$prefix.boot.log"; exit 1; }
    fi
    # One persistent wineserver for the run; it is stopped by "stop". Its
    # output must not hold ctest's pipe open.
    wineserver -p </dev/null >/dev/null 2>&1
    DISPLAY=$display wine cmd /c exit </dev/null >/dev/null 2>&1
    echo "Wine prefix $prefix, display $display"
    exit 0
    ;;
stop)
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    stop_xvfb
    exit 0
    ;;
esac
echo "usage: $0 start|stop PREFIX [win64]" >&2
exit 2
