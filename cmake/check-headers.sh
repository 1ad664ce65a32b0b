#!/usr/bin/env bash
# Compiles the public headers in every language mode that hosts use, with
# -Wall -Wextra -pedantic -Werror: each header on its own, the whole set with
# the call macros (C, and C++ with CINTERFACE), and the C++ view. Then checks
# that the compile-time layout check stops the compile in each mode.
# Usage: check-headers.sh INCLUDE_DIR WORK_DIR CC CXX [CC CXX ...]
set -u
include=$1
work=$2
shift 2
[ $# -ge 2 ] && [ $(( $# % 2 )) -eq 0 ] || { echo "usage: $0 INCLUDE_DIR WORK_DIR CC CXX [CC CXX ...]" >&2; exit 2; }
rm -rf "$work"
mkdir -p "$work/src"
src=$work/src
flags=(-Wall -Wextra -pedantic -Werror -I"$include" -fsyntax-only)

headers=()
for h in "$include"/*.h; do headers+=("$(basename "$h")"); done
[ ${#headers[@]} -gt 0 ] || { echo "no headers in $include"; exit 1; }

for h in "${headers[@]}"; do
    printf '#include "%s"\ntypedef int vtl_translation_unit_not_empty;\n' "$h" >"$src/alone_${h%.h}.c"
    cp "$src/alone_${h%.h}.c" "$src/alone_${h%.h}.cpp"
done
cat >"$src/macros.c" <<'EOF'
#define COBJMACROS
#include "vtlscancfg.h"
ULONG ReadRecord(IScanCfg* cfg, ScanCfgRecord* record) {
    ULONG cb = SCANCFG_RECORD_SIZE;
    IQKClassFactory* factory = 0;
    CLSID clsid;
    (void)factory;
    (void)clsid;
    return IScanCfg_GetCfg(cfg, record, &cb);
}
EOF
cp "$src/macros.c" "$src/cinterface.cpp"
sed -i '1i #define CINTERFACE' "$src/cinterface.cpp"
cat >"$src/cxx.cpp" <<'EOF'
#include "vtlscancfg.h"
struct Sender : IMsgSender {
    LONG STDMETHODCALLTYPE SendMsg(DWORD, DWORD, const void*, DWORD) override { return 0; }
};
ULONG ReadRecord(IScanCfg* cfg, ScanCfgRecord* record, qkdk::qkcom::IQKClassFactory* factory) {
    ULONG cb = SCANCFG_RECORD_SIZE;
    CLSID first = factory->GetClassIdAt(0);
    (void)first;
    return cfg->GetCfg(record, &cb);
}
EOF
printf '#include "vtlscancfg.h"\nVTL_SCANCFG_CHECK(must_fail, sizeof(ScanCfgRecord) == 2071);\n' >"$src/fails.c"
cp "$src/fails.c" "$src/fails.cpp"

# One line per compile: "compiler std file expect(ok|fail)".
jobs=()
while [ $# -ge 2 ]; do
    cc=$1 cxx=$2
    shift 2
    for std in c89 c99 c11; do
        for f in "$src"/alone_*.c "$src/macros.c"; do jobs+=("$cc $std $f ok"); done
        jobs+=("$cc $std $src/fails.c fail")
    done
    for std in c++11 c++14 c++17 c++20; do
        for f in "$src"/alone_*.cpp "$src/cinterface.cpp" "$src/cxx.cpp"; do jobs+=("$cxx $std $f ok"); done
        jobs+=("$cxx $std $src/fails.cpp fail")
    done
done

run_one() {
    local cc=$1 std=$2 file=$3 expect=$4 out
    out=$(basename "$cc")-$std-$(basename "$file")
    "$cc" -std="$std" "${flags[@]}" "$file" >"$work/$out.log" 2>&1
    local rc=$?
    if [ "$expect" = ok ] && [ $rc -ne 0 ]; then
        echo "FAILED: $cc -std=$std $(basename "$file")"; sed 's/^/    /' "$work/$out.log" | head -20; return 1
    fi
    if [ "$expect" = fail ]; then
        # The layout check must be what stops it, named in the diagnostic.
        if [ $rc -eq 0 ] || ! grep -q must_fail "$work/$out.log"; then
            echo "FAILED: $cc -std=$std: a false layout check did not stop the compile"; head -20 "$work/$out.log"; return 1
        fi
    fi
    return 0
}

parallel=$(nproc 2>/dev/null || echo 2)
[ "$parallel" -gt 4 ] && parallel=4
status=0
running=0
failures=$work/failures
: >"$failures"
for j in "${jobs[@]}"; do
    # shellcheck disable=SC2086
    { run_one $j || echo x >>"$failures"; } &
    running=$((running + 1))
    if [ $running -ge "$parallel" ]; then wait -n; running=$((running - 1)); fi
done
wait
failed=$(wc -l <"$failures")
echo "public headers: ${#jobs[@]} compiles, $failed failed (${headers[*]})"
[ "$failed" -eq 0 ] || status=1
exit $status
