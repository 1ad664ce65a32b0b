#!/bin/sh
# Checks the DLL's tables: exactly the four exports by name with ordinals 1 to
# 4, and no imports but advapi32, kernel32, msvcrt and user32.
set -eu
dll=$1
dump=$(${OBJDUMP:-objdump} -p "$dll")
printf '%s\n' "$dump" | grep -q 'Ordinal Base 1$' || { echo "ordinal base is not 1"; exit 1; }
# "[Ordinal/Name Pointer] Table" lists "[ordinal - base] name".
exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -nE 's/^\s*\[\s*([0-9]+)\]\s+(\S+)\s*$/\1 \2/p' | awk '{print $1 + 1, $2}')
expected="1 DllCanUnloadNow
2 DllGetClassObject
3 DllRegisterServer
4 DllUnregisterServer"
echo "exports:"; printf '%s\n' "$exports"
if [ "$exports" != "$expected" ]; then
    echo "want exactly:"; printf '%s\n' "$expected"; exit 1
fi
imports=$(printf '%s\n' "$dump" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "imports: $(echo $imports)"
# Exactly what the module needs: a new import (version.dll, ole32.dll, a
# runtime DLL) is a new dependency for every host, and is refused here.
for name in $imports; do
    case "$name" in
    advapi32.dll|kernel32.dll|msvcrt.dll|user32.dll) ;;
    *) echo "an import beyond advapi32, kernel32, msvcrt and user32: $name"; exit 1 ;;
    esac
done
echo "exports and imports as expected"
