#!/usr/bin/env bash
# What the include folders of each library and program let through: each case
# preprocesses one #include with a target's include folders, as the build gives
# them, and expects the header to be found, or not found at all.
# Usage: check-include-roots.sh COMPILER CASES_FILE WORK_DIR
#
# CASES_FILE holds cases, each a line
#     case found|missing HEADER WHO...
# followed by one line "I DIR" for each include folder. A "found" case passes
# when the header and everything it includes preprocesses; a "missing" case
# when the compiler stops at the probe's own #include line because the header
# is in none of the folders.
set -u
compiler=${1:?usage: check-include-roots.sh COMPILER CASES_FILE WORK_DIR}
cases=${2:?usage: check-include-roots.sh COMPILER CASES_FILE WORK_DIR}
work=${3:?usage: check-include-roots.sh COMPILER CASES_FILE WORK_DIR}
[ -r "$cases" ] || { echo "no cases file $cases"; exit 2; }
mkdir -p "$work" || exit 2
probe=$work/probe.cpp

failures=0
count=0
expect='' header='' who=''
flags=()

run_case() {
    [ -n "$header" ] || return 0
    count=$((count + 1))
    printf '#include "%s"\n' "$header" >"$probe"
    local out rc
    out=$("$compiler" -x c++ -std=c++17 -E -o /dev/null "${flags[@]}" "$probe" 2>&1)
    rc=$?
    case $expect in
        found)
            if [ $rc -ne 0 ]; then
                echo "$who: \"$header\" should be found, but:"
                printf '%s\n' "$out" | head -5
                failures=$((failures + 1))
            fi ;;
        missing)
            # Not found at the probe's line: gcc says "HEADER: No such file",
            # clang "'HEADER' file not found".
            if [ $rc -eq 0 ]; then
                echo "$who: \"$header\" is found, and it must not be"
                failures=$((failures + 1))
            elif ! printf '%s\n' "$out" | grep -F "$probe:1:" |
                 grep -qF -e "$header: No such file" -e "'$header' file not found"; then
                echo "$who: \"$header\" fails, but not as a header that is not there:"
                printf '%s\n' "$out" | head -5
                failures=$((failures + 1))
            fi ;;
        *) echo "$who: unknown expectation \"$expect\""; failures=$((failures + 1)) ;;
    esac
}

while IFS= read -r line; do
    case $line in
        'case '*)
            run_case
            read -r _ expect header who <<<"$line"
            flags=() ;;
        'I '*)
            dir=${line#I }
            [ -n "$dir" ] && flags+=("-I$dir") ;;
        '') ;;
        *) echo "not a line of a cases file: $line"; exit 2 ;;
    esac
done <"$cases"
run_case

rm -f "$probe"
if [ $failures -gt 0 ]; then
    echo "include roots: $failures of $count case(s) failed"
    exit 1
fi
echo "include roots: $count case(s), each as expected"
