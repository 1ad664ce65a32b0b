#!/bin/sh
# The emulator of the win32 build: runs a Windows program under Wine, in the
# prefix WINEPREFIX, on the X display that wine-session.sh started for that
# prefix (when it runs).
if [ -n "${WINEPREFIX:-}" ] && [ -s "$WINEPREFIX.display" ]; then
    DISPLAY=":$(tr -dc 0-9 <"$WINEPREFIX.display")"
    export DISPLAY
fi
# A 64-bit program goes to Wine's 64-bit loader straight away: the wrapper
# "wine" starts the 32-bit one, which hands such a program on through a
# second start that now and then fails under load ("ShellExecuteEx failed").
pe32plus() {  # the optional header's magic is 0x20b
    off=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
    [ -n "$off" ] && [ "$(od -An -tx2 -j$((off + 24)) -N2 "$1" 2>/dev/null | tr -d ' ')" = 020b ]
}
if [ $# -gt 0 ] && [ -x /usr/lib/wine/wine64 ] && [ -f "$1" ] && pe32plus "$1"; then
    exec /usr/lib/wine/wine64 "$@"
fi
exec wine "$@"
