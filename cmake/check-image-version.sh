#!/bin/sh
# The PE header of each binary carries the project's version as its image
# version (MajorImageVersion.MinorImageVersion), as objdump -p reads it.
# Usage: check-image-version.sh OBJDUMP MAJOR MINOR FILE...
set -u
objdump=$1 major=$2 minor=$3
shift 3
[ $# -gt 0 ] || { echo "usage: $0 OBJDUMP MAJOR MINOR FILE..." >&2; exit 2; }
status=0
for f in "$@"; do
    header=$("$objdump" -p "$f") || { echo "FAILED: $objdump -p $f"; status=1; continue; }
    got_major=$(printf '%s\n' "$header" | sed -n 's/^MajorImageVersion[[:space:]]*//p')
    got_minor=$(printf '%s\n' "$header" | sed -n 's/^MinorImageVersion[[:space:]]*//p')
    if [ "$got_major" = "$major" ] && [ "$got_minor" = "$minor" ]; then
        echo "$(basename "$f"): image version $got_major.$got_minor"
    else
        echo "FAILED: $(basename "$f"): image version ${got_major:-?}.${got_minor:-?}, not $major.$minor"; status=1
    fi
done
exit $status
