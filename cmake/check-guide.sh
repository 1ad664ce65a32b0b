#!/bin/sh
# Every code sample of the guide is a part of a file that the build compiles
# (and runs): each fenced block of the guide follows a line
#   <!-- sample: FILE#PART -->   (the lines between "guide: PART" and "guide: end" in FILE)
#   <!-- sample: FILE -->        (all of FILE)
# and must equal that part, its common indentation removed. Only blocks marked
# ```text (listings, output) need no sample.
# Usage: check-guide.sh GUIDE SAMPLES_DIR
#
#        check-guide.sh run EXPECTED COMMAND...
# runs the guide's host (COMMAND) and compares its standard output with
# EXPECTED, whose "# guide: " lines (the parts that the guide shows) are left
# out.
#
#        check-guide.sh installed SAMPLES_DIR VIEWER HOST MODULE [RUNTIME_FILE...] [-- EMULATOR...]
# makes the guide's installation in a folder of its own from the samples
# (NetConfig.ini beside the host, data/JQV.INI, on Linux the registry file
# registry.reg with its data path pointing there; under an EMULATOR, Wine,
# the data path in Wine's registry), copies the host and the runtime files
# into it and runs the host there: its output must be expected.txt's with the
# CPU-limit level stored, and the log file beside it must hold one action
# line per message 200. On Linux (VIEWER not "-") the viewer, started with
# the runtime folder of the run, must receive each line, and the host's
# standard error (the debugger output) must hold each line too.
set -u

# The expected output without the guide's part markers.
expected_output() { grep -v '^# guide: ' "$1"; }

if [ "${1:-}" = run ]; then
    [ $# -ge 3 ] || { echo "usage: $0 run EXPECTED COMMAND..." >&2; exit 2; }
    want=$2
    shift 2
    work=$(mktemp -d "${TMPDIR:-/tmp}/vtl-guide-XXXXXX") || exit 1
    trap 'rm -rf "$work"' EXIT
    "$@" >"$work/out" 2>"$work/err"
    rc=$?
    tr -d '\r' <"$work/out" >"$work/got"
    expected_output "$want" >"$work/want"
    if [ $rc -ne 0 ] || ! diff -u "$work/want" "$work/got"; then
        echo "the guide's host exited with $rc; its standard error:"
        sed 's/^/    /' "$work/err"
        exit 1
    fi
    echo "guide_host: output as expected.txt ($(wc -l <"$work/got") lines)"
    exit 0
fi

if [ "${1:-}" = installed ]; then
    [ $# -ge 5 ] || { echo "usage: $0 installed SAMPLES_DIR VIEWER HOST MODULE [RUNTIME_FILE...] [-- EMULATOR...]" >&2; exit 2; }
    samples=$2 viewer=$3 host=$4
    shift 4
    files="" module=""
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        files="$files $1"
        [ -n "$module" ] || module=$(basename "$1")  # the first: the module
        shift
    done
    [ $# -gt 0 ] && shift
    work=$(mktemp -d "${TMPDIR:-/tmp}/vtl-guide-XXXXXX") || exit 1
    viewer_pid=""
    cleanup() {
        [ -n "$viewer_pid" ] && kill "$viewer_pid" 2>/dev/null
        [ $# -gt 0 ] && "$@" reg delete 'HKLM\Software\Vantel\VTLGUIDE' /f $view >/dev/null 2>&1
        rm -rf "$work"
    }
    # Wine's reg is the 32-bit one: for a 64-bit host it writes the 64-bit
    # view of the registry, which that host reads.
    view=""
    if [ $# -gt 0 ] && x86_64-w64-mingw32-objdump -f "$host" 2>/dev/null | grep -q 'file format pei-x86-64'; then
        view=/reg:64
    fi
    trap 'cleanup "$@"' EXIT
    inst=$work/guidehost
    mkdir -p "$inst/data" "$work/runtime"
    chmod 700 "$work/runtime"
    cp "$samples/NetConfig.ini" "$inst/"
    cp "$samples/JQV.INI" "$inst/data/"
    cp "$host" $files "$inst/"
    name=$(basename "$host")
    if [ $# -gt 0 ]; then
        # Windows: the data path in the registry, as the installer writes it.
        winpath="Z:$(printf '%s' "$inst/data" | tr / '\\')"
        "$@" reg add 'HKLM\Software\Vantel\VTLGUIDE' /v datapath /t REG_SZ /d "$winpath" /f $view >"$work/reg.txt" 2>&1 ||
            { cat "$work/reg.txt"; echo "reg add failed"; exit 1; }
        "$@" reg add 'HKLM\SOFTWARE\vantel\VTLGUIDE\NQT\cfg\PqsService\ResourceCtrl' /v CpuLimit /t REG_DWORD /d 20 /f $view \
            >"$work/reg.txt" 2>&1 || { cat "$work/reg.txt"; echo "reg add failed"; exit 1; }
        log=$inst/$name.log
    else
        sed "s|/opt/guidehost|$inst|" "$samples/registry.reg" >"$inst/registry.reg"
        export VTL_REGISTRY_FILE="$inst/registry.reg"
        log=$inst/${name%.exe}.log
    fi
    export VTL_RUNTIME_DIR="$work/runtime"
    lines=$(grep -c '^message 200' "$samples/expected.txt")
    if [ "$viewer" != - ]; then
        "$viewer" --count "$lines" >"$work/viewer.txt" 2>&1 &
        viewer_pid=$!
        n=0
        until grep -q listening "$work/viewer.txt" 2>/dev/null; do
            n=$((n + 1))
            [ $n -le 100 ] || { cat "$work/viewer.txt"; echo "the viewer did not start"; exit 1; }
            sleep 0.1
        done
    fi
    status=0
    (cd "$work" && "$@" "$inst/$name" "$inst/$module") >"$work/out" 2>"$work/err"
    rc=$?
    tr -d '\r' <"$work/out" >"$work/got"
    # With the installation the CPU-limit level is stored: 0 reads back as 0.
    expected_output "$samples/expected.txt" | sed 's/reads back 2, 2$/reads back 0, 2/' >"$work/want"
    if [ $rc -ne 0 ] || ! diff -u "$work/want" "$work/got"; then
        echo "the guide's host in the installation exited with $rc; its standard error:"; sed 's/^/    /' "$work/err"
        status=1
    fi
    logged=$(grep -c '\[ACTION\]SendMsg(BroadcastMsg): MonID=1003 ' "$log" 2>/dev/null)
    [ "${logged:-0}" -eq "$lines" ] || { echo "$log holds ${logged:-no} action lines, not $lines"; status=1; }
    echo "log file $(basename "$log"): ${logged:-0} action lines for $lines messages 200"
    if [ "$viewer" != - ]; then
        errlines=$(grep -c '\[ACTION\]SendMsg(BroadcastMsg)' "$work/err")
        [ "$errlines" -eq "$lines" ] || { echo "standard error holds $errlines action lines, not $lines"; status=1; }
        n=0
        while kill -0 "$viewer_pid" 2>/dev/null && [ $n -lt 100 ]; do n=$((n + 1)); sleep 0.1; done
        got=$(grep -c ' ACTION level=64 .*SendMsg(BroadcastMsg)' "$work/viewer.txt")
        [ "$got" -eq "$lines" ] || { cat "$work/viewer.txt"; echo "the viewer received $got action lines, not $lines"; status=1; }
        echo "viewer: $got action lines; standard error: $errlines"
    fi
    exit $status
fi

guide=$1
dir=$2
[ -f "$guide" ] && [ -d "$dir" ] || { echo "usage: $0 GUIDE SAMPLES_DIR" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vtl-guide-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# Splits the guide: work/N.ref holds the marker's FILE#PART, work/N.block the
# block; a block without a marker (and not text) is reported at once.
awk -v out="$work" '
    /^<!-- sample: .* -->$/ { ref = $0; sub(/^<!-- sample: /, "", ref); sub(/ -->$/, "", ref); marked = NR; next }
    /^```/ {
        if (!inblock) {
            inblock = 1; n++; lang = substr($0, 4)
            if (marked == NR - 1) { print ref > (out "/" n ".ref"); close(out "/" n ".ref") }
            else if (lang != "text") { printf "line %d: a ```%s block with no sample line before it\n", NR, lang; bad = 1 }
            printf "" > (out "/" n ".block")
            next
        }
        inblock = 0; close(out "/" n ".block"); next
    }
    inblock { print > (out "/" n ".block") }
    END { if (inblock) { print "the guide ends inside a block"; bad = 1 } exit bad }
' "$guide" || status=1
status=${status:-0}

# The part of a file, dedented.
part() {  # file part
    awk -v part="$2" '
        function name(line) { sub(/^[ \t]*(\/\/|\/\*|#) guide: /, "", line); sub(/ \*\/$/, "", line); return line }
        /^[ \t]*(\/\/|\/\*|#) guide: / { n = name($0); if (n == "end") { if (on) exit; next } if (n == part) { on = 1; found = 1; next } }
        on { lines[++count] = $0 }
        END {
            if (!found) exit 3
            min = -1
            for (i = 1; i <= count; i++) if (lines[i] ~ /[^ ]/) { match(lines[i], /^ */); if (min < 0 || RLENGTH < min) min = RLENGTH }
            for (i = 1; i <= count; i++) print (lines[i] ~ /[^ ]/ ? substr(lines[i], min + 1) : "")
        }' "$1"
}

checked=0
for ref in "$work"/*.ref; do
    [ -f "$ref" ] || continue
    n=$(basename "$ref" .ref)
    spec=$(cat "$ref")
    file=${spec%%#*}
    [ -f "$dir/$file" ] || { echo "sample $spec: no $dir/$file"; status=1; continue; }
    if [ "$file" = "$spec" ]; then
        cp "$dir/$file" "$work/$n.want"
    else
        part "$dir/$file" "${spec#*#}" >"$work/$n.want" || { echo "sample $spec: no part ${spec#*#} in $file"; status=1; continue; }
    fi
    if ! diff -u "$work/$n.want" "$work/$n.block" >"$work/$n.diff"; then
        echo "sample $spec: the guide's block differs from $file (- file, + guide):"; sed 's/^/    /' "$work/$n.diff"
        status=1
    fi
    checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || { echo "no samples in $guide"; status=1; }
echo "guide samples: $checked checked against $dir"
exit $status
