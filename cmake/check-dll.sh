#!/bin/sh
# Checks the DLL's machine and tables: a PE32 image for i686 or a PE32+ image
# for x86_64 (ARCH, default i686), exactly the four exports by name with
# ordinals 1 to 4, and no imports but advapi32, kernel32, msvcrt and user32.
# Usage: check-dll.sh DLL [i686|x86_64]   (env OBJDUMP: the target's objdump)
set -eu
dll=$1
arch=${2:-i686}
case "$arch" in
i686) format=pei-i386 magic='010b	(PE32)' ;;
x86_64) format=pei-x86-64 magic='020b	(PE32+)' ;;
*) echo "usage: $0 DLL [i686|x86_64]" >&2; exit 2 ;;
esac
dump=$(${OBJDUMP:-objdump} -p "$dll")
# A 32-bit host cannot load a 64-bit module, nor the other way round.
printf '%s\n' "$dump" | grep -q "file format $format\$" ||
    { echo "not a $format image: $(printf '%s\n' "$dump" | sed -n 's/.*file format //p')"; exit 1; }
printf '%s\n' "$dump" | grep -q "^Magic[[:space:]]*$magic\$" ||
    { echo "the optional header is not $magic: $(printf '%s\n' "$dump" | grep '^Magic')"; exit 1; }
echo "machine: $format, $(printf '%s\n' "$dump" | sed -n 's/^Magic[[:space:]]*//p')"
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
