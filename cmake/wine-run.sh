#!/bin/sh
# The emulator of the win32 build: runs a Windows program under Wine, in the
# prefix WINEPREFIX, on the X display that wine-session.sh started for that
# prefix (when it runs).
if [ -n "${WINEPREFIX:-}" ] && [ -s "$WINEPREFIX.display" ]; then
    DISPLAY=":$(tr -dc 0-9 <"$WINEPREFIX.display")"
    export DISPLAY
fi
exec wine "$@"
