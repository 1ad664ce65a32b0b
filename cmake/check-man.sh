#!/bin/sh
# check-man.sh PAGE...: man renders each page without a warning, with its
# name, synopsis and examples, and scancfg(1) with a part for each command.
set -u
command -v man >/dev/null 2>&1 || { echo "man is not installed (man-db): skipped"; exit 0; }
status=0
for page in "$@"; do
  out=$(MANWIDTH=100 man -l --warnings "$page" 2>&1 >/dev/null)
  if [ -n "$out" ]; then echo "$page: man warns: $out"; status=1; fi
  text=$(MANWIDTH=100 man -l "$page" 2>/dev/null | col -b)
  for part in NAME SYNOPSIS EXAMPLES "EXIT STATUS" "SEE ALSO"; do
    printf '%s\n' "$text" | grep -q "^$part\$" || { echo "$page: no section $part"; status=1; }
  done
  case $page in
    *scancfg.1)
      for cmd in show get set reset lock export import demo; do
        printf '%s\n' "$text" | grep -q "^   scancfg $cmd\$" || { echo "$page: no part for scancfg $cmd"; status=1; }
      done ;;
  esac
  [ $status -eq 0 ] && echo "$page: renders ($(printf '%s\n' "$text" | wc -l) lines)"
done
exit $status
