#!/bin/sh
# Every code sample of the guide is a part of a file that the build compiles
# (and runs): each fenced block of the guide follows a line
#   <!-- sample: FILE#PART -->   (the lines between "guide: PART" and "guide: end" in FILE)
#   <!-- sample: FILE -->        (all of FILE)
# and must equal that part, its common indentation removed. Only blocks marked
# ```text (listings, output) need no sample.
# Usage: check-guide.sh GUIDE SAMPLES_DIR
set -u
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
