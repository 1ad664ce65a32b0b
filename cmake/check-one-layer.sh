#!/bin/sh
# One copy of the Linux platform layer per process: the library defines the
# layer's Win32 functions and exports them, and each binary given links it
# (NEEDED libvtlwin32.so) and imports those functions from it instead of
# holding a copy of its own (no definition in its symbol table, local or not).
# A binary before --tests (the module, a program) imports nothing of the
# layer's interface for its tests (version VTLWIN32_TESTS_1): only the Win32
# functions and programs.h (VTLWIN32_1).
# Usage: check-one-layer.sh LIBVTLWIN32 BINARY... [--tests TESTBINARY...]
set -eu
lib=$1
shift
fns="RegOpenKeyExW RegQueryValueExW RegSetValueExW CreateFileW CreateMutexExW GetPrivateProfileStringW"
defined=$(nm -DC --defined-only "$lib")
for fn in $fns; do
    printf '%s\n' "$defined" | grep -q " T $fn(" || { echo "$lib does not export $fn"; exit 1; }
done
# The library stays loaded when a host unloads the module that brought it:
# its helper threads and its process-wide tables outlive any one module.
readelf -d "$lib" | grep -q "(FLAGS_1).*NODELETE" || { echo "$lib is not marked NODELETE (-z nodelete)"; exit 1; }
name=$(basename "$lib")
status=0
tests=0
for bin in "$@"; do
    if [ "$bin" = --tests ]; then tests=1; continue; fi
    problems=""
    readelf -d "$bin" | grep -q "(NEEDED).*\[$name\]" || problems="$problems; does not link $name"
    imported=$(nm -DC --undefined-only "$bin")
    own=$(nm -C --defined-only "$bin" 2>/dev/null || true)
    for fn in $fns; do
        if printf '%s\n' "$own" | grep -q " [TtWw] $fn("; then problems="$problems; defines $fn itself"; fi
    done
    printf '%s\n' "$imported" | grep -q '@VTLWIN32_1$' || problems="$problems; imports nothing from $name"
    if [ $tests = 0 ]; then
        internal=$(printf '%s\n' "$imported" | grep '@VTLWIN32_TESTS_1$' | sed 's/^ *U //' | head -n 3)
        [ -z "$internal" ] || problems="$problems; imports the layer's test interface: $internal"
    fi
    if [ -n "$problems" ]; then
        echo "FAILED $bin${problems}"
        status=1
    else
        echo "ok     $bin: imports $(printf '%s\n' "$imported" | grep -c '@VTLWIN32_1') functions from $name"
    fi
done
exit $status
