#!/usr/bin/env bash
# Compiles the public headers in every language mode that hosts use (C89 to
# C17, C++98 to C++20), included with -I as pkg-config and CMake give them (not
# as system headers, whose warnings a compiler hides), with the strict warnings
# of a careful host: each header on its own, the whole set with the call macros
# (C, and C++ with CINTERFACE), and the C++ view with the result codes, the
# record and the message payload in use. Then checks that the compile-time
# layout check stops the compile in each mode.
# Usage: check-headers.sh INCLUDE_DIR WORK_DIR CC CXX [CC CXX ...]
set -u
include=$1
work=$2
shift 2
[ $# -ge 2 ] && [ $(( $# % 2 )) -eq 0 ] || { echo "usage: $0 INCLUDE_DIR WORK_DIR CC CXX [CC CXX ...]" >&2; exit 2; }
rm -rf "$work"
mkdir -p "$work/src"
src=$work/src
common=(-Wall -Wextra -pedantic -Werror -Wconversion -Wshadow -Wcast-qual -I"$include" -fsyntax-only)
cflags=("${common[@]}" -Wstrict-prototypes)
cxxflags=("${common[@]}" -Wold-style-cast -Wzero-as-null-pointer-constant)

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
ULONG ReadRecord(IScanCfg* cfg, ScanCfgRecord* record);
LONG MonitorOf(const void* payload, DWORD cb);
HRESULT Create(IQKClassFactory* factory, IUnknown* host, IScanCfg** cfg);
ULONG ReadRecord(IScanCfg* cfg, ScanCfgRecord* record) {
    ULONG cb = SCANCFG_RECORD_SIZE;
    return IScanCfg_GetCfg(cfg, record, &cb);
}
LONG MonitorOf(const void* payload, DWORD cb) {
    const ScanCfgMsgPayload* p = (const ScanCfgMsgPayload*)payload;
    return cb == SCANCFG_MSG_PAYLOAD_SIZE && p->ChangeArea == SCANCFG_CHANGE_AREA_SCAN_TASK ? p->MonID : 0;
}
HRESULT Create(IQKClassFactory* factory, IUnknown* host, IScanCfg** cfg) {
    void* pv = 0;
    CLSID first;
    HRESULT hr = IQKClassFactory_CreateInstanceWithHost(factory, host, 0, &IID_IScanCfg, &pv);
    IQKClassFactory_GetClassIdAt(factory, &first, 0);
    if (FAILED(hr)) return hr;
    *cfg = (IScanCfg*)pv;
    return SUCCEEDED(hr) ? S_OK : E_FAIL;
}
EOF
# The C view from C++: references for REFIID, C++ casts.
cat >"$src/cinterface.cpp" <<'EOF'
#define CINTERFACE
#define COBJMACROS
#include "vtlscancfg.h"
#if __cplusplus >= 201103L
#define TEST_NULL nullptr
#else
#define TEST_NULL NULL
#endif
ULONG ReadRecord(IScanCfg* cfg, ScanCfgRecord* record, IQKClassFactory* factory, IUnknown* host) {
    ULONG cb = SCANCFG_RECORD_SIZE;
    void* pv = TEST_NULL;
    HRESULT hr = IQKClassFactory_CreateInstanceWithHost(factory, host, TEST_NULL, IID_IScanCfg, &pv);
    if (FAILED(hr)) return SCANCFG_NOT_BOUND;
    if (static_cast<IScanCfg*>(pv) != cfg) return SCANCFG_NOT_BOUND;
    return IScanCfg_GetCfg(cfg, record, &cb);
}
EOF
# (C++98 too: no override, no nullptr.)
cat >"$src/cxx.cpp" <<'EOF'
#include "vtlscancfg.h"
#if __cplusplus >= 201103L
#define TEST_NULL nullptr
#else
#define TEST_NULL NULL
#endif
struct Sender : IMsgSender {
    LONG m_monitor;
    Sender() : m_monitor(0) {}
    LONG STDMETHODCALLTYPE SendMsg(DWORD, DWORD msg, const void* payload, DWORD cb) {
        if (msg != SCANCFG_MSG_BROADCAST || cb != sizeof(ScanCfgMsgPayload)) return 1;
        m_monitor = static_cast<const ScanCfgMsgPayload*>(payload)->MonID;
        return 0;
    }
};
ULONG ReadRecord(IScanCfg* cfg, ScanCfgRecord* record, qkdk::qkcom::IQKClassFactory* factory, IUnknown* host) {
    ULONG cb = SCANCFG_RECORD_SIZE;
    CLSID first = factory->GetClassIdAt(0);
    (void)first;
    void* pv = TEST_NULL;
    HRESULT hr = factory->CreateInstanceWithHost(host, TEST_NULL, IID_IScanCfg, &pv);
    if (FAILED(hr) || !SUCCEEDED(hr)) return SCANCFG_NOT_BOUND;
    if (hr == S_OK && (record->Options & SCF_USE_AI) != 0) return cfg->SetCfg(record, cb);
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
    for std in c89 c99 c11 c17; do
        for f in "$src"/alone_*.c "$src/macros.c"; do jobs+=("$cc $std $f ok"); done
        jobs+=("$cc $std $src/fails.c fail")
    done
    for std in c++98 c++11 c++14 c++17 c++20; do
        for f in "$src"/alone_*.cpp "$src/cinterface.cpp" "$src/cxx.cpp"; do jobs+=("$cxx $std $f ok"); done
        jobs+=("$cxx $std $src/fails.cpp fail")
    done
done

run_one() {
    local cc=$1 std=$2 file=$3 expect=$4 out
    out=$(basename "$cc")-$std-$(basename "$file")
    local flags=("${cflags[@]}")
    case "$file" in
    *.cpp)
        flags=("${cxxflags[@]}")
        # GCC's own warning; clang has none of that name.
        "$cc" --version 2>/dev/null | grep -qi clang || flags+=(-Wuseless-cast) ;;
    esac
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
compilers=()
for j in "${jobs[@]}"; do read -r c _ <<<"$j"; case " ${compilers[*]} " in *" $(basename "$c") "*) ;; *) compilers+=("$(basename "$c")") ;; esac; done
echo "public headers: ${#jobs[@]} compiles, $failed failed (${headers[*]}; ${compilers[*]}; C89 to C17, C++98 to C++20)"
[ "$failed" -eq 0 ] || status=1
exit $status
