#!/usr/bin/env bash
# The include graph that the README draws, held against the #include lines of
# src/ and tools/.
# Usage: check-include-graph.sh SOURCE_DIR [GRAPH_FILE]   (default SOURCE_DIR/README.md)
#
# The graph is the fenced block that follows the line
# "<!-- include graph -->" in GRAPH_FILE, one rule a line:
#     FROM[, FROM...] -> TO[, TO...]        (or "-> nothing")
# A node is a folder of src/ (module, log, ...), platform/posix, or a folder of
# tools/ (tools/scancfg). A TO of the form NODE/NAME.h allows that one header
# of the node only. Every file may include the public headers (include/) and
# the files of its own node; any other edge fails, and so does a quoted
# include that names no file of ours.
set -u
root=${1:?usage: check-include-graph.sh SOURCE_DIR [GRAPH_FILE]}
graph=${2:-$root/README.md}
case $graph in /*) ;; *) graph=$PWD/$graph ;; esac
cd "$root" || exit 2

rules=$(awk '/^<!-- include graph -->$/ { want = 1; next }
             want && /^```/ { if (inside) exit; inside = 1; next }
             inside { print }' "$graph")
[ -n "$rules" ] || { echo "no include graph in $graph (a fenced block after <!-- include graph -->)"; exit 2; }

# allowed["FROM TO"] = 1 for each drawn edge; known[NODE] = 1 for each node named.
declare -A allowed known
while IFS= read -r line; do
    [ -n "${line// /}" ] || continue
    case $line in *' -> '*) ;; *) echo "not a rule of the graph: $line"; exit 2 ;; esac
    from=${line%% -> *}
    to=${line#* -> }
    IFS=',' read -ra froms <<<"$from"
    IFS=',' read -ra tos <<<"$to"
    for f in "${froms[@]}"; do
        f=${f// /}
        known[$f]=1
        for t in "${tos[@]}"; do
            t=${t// /}
            [ "$t" = nothing ] && continue
            allowed["$f $t"]=1
        done
    done
done <<<"$rules"

node_of() {  # a file's path -> its node
    case $1 in
        src/platform/posix/*) echo platform/posix ;;
        src/*) local rest=${1#src/}; echo "${rest%%/*}" ;;
        tools/*) local rest=${1#tools/}; echo "tools/${rest%%/*}" ;;
    esac
}

failures=0
edges=0
fail() { echo "$1"; failures=$((failures + 1)); }

while IFS= read -r -d '' file; do
    from=$(node_of "$file")
    [ -n "${known[$from]:-}" ] || { fail "$file: its folder $from is not in the graph"; continue; }
    dir=$(dirname "$file")
    while IFS=: read -r lineno spec; do
        name=${spec:1:${#spec}-2}
        quoted=0
        [ "${spec:0:1}" = '"' ] && quoted=1
        target='' header=''
        # A name with ".." is read as the path it names: "../log/log.h" from
        # src/scan_settings is an include of log, not of the folder it starts in.
        case /$name/ in
            */../*)
                local_path=$(realpath -ms --relative-to=. -- "$dir/$name")
                [ -f "$local_path" ] || local_path=$(realpath -ms --relative-to=. -- "src/$name")
                if [ -f "$local_path" ]; then
                    case $local_path in
                        include/*) continue ;;
                        src/*|tools/*) target=$(node_of "$local_path"); header=${local_path##*/} ;;
                        *) fail "$file:$lineno: #include $spec: a file outside src/, tools/ and include/"; continue ;;
                    esac
                fi ;;
        esac
        if [ -n "$target" ]; then
            :
        elif [ -f "src/$name" ]; then
            target=$(node_of "src/$name")
            header=${name##*/}
        elif [ -f "include/$name" ]; then
            continue
        elif [ -f "$dir/$name" ]; then
            continue
        else
            # A name without a folder that a folder of tools/ holds (its
            # include folder is given to the programs that link it).
            for t in tools/*/"$name"; do
                [ -f "$t" ] && { target=$(node_of "$t"); header=$name; break; }
            done
        fi
        if [ -z "$target" ]; then
            [ $quoted = 1 ] && fail "$file:$lineno: #include $spec names no file of ours"
            continue
        fi
        [ "$target" = "$from" ] && continue
        edges=$((edges + 1))
        if [ -z "${allowed["$from $target"]:-}" ] && [ -z "${allowed["$from $target/$header"]:-}" ]; then
            fail "$file:$lineno: #include $spec: the graph draws no edge $from -> $target"
        fi
    done < <(grep -noE '^[[:space:]]*#[[:space:]]*include[[:space:]]*("[^"]+"|<[^>]+>)' "$file" |
             sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*/\1:/')
done < <(find src tools -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.inc' -o -name '*.c' -o -name '*.cpp' \) -print0 | LC_ALL=C sort -z)

if [ $failures -gt 0 ]; then
    echo "include graph: $failures include(s) outside the graph of $graph"
    exit 1
fi
echo "include graph: $edges includes across folders, each an edge of the graph"
