# check-completion.sh COMPLETION PROGRAM: in a bash that loaded the
# completion, complete -p names it for scancfg, and it completes commands,
# settings (from the program's own help), lock groups and values.
set -u
source "$1" || exit 1
program=$2
complete -p scancfg || exit 1
status=0
expect() {  # expect "WORDS OF THE LINE" "what the last word completes to"
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$program
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _scancfg
  local got="${COMPREPLY[*]}"
  if [[ $got != "$2" ]]; then
    echo "\"$1\" completes to \"$got\", not \"$2\""
    status=1
  fi
}
expect "scancfg se" "set"
expect "scancfg re" "reset"
expect "scancfg set Cpu" "CpuLimitLevel="
expect "scancfg set UseAI=o" "UseAI=on UseAI=off"
expect "scancfg get Package" "PackageSizeLimit PackageSizeLimitOn"
expect "scancfg lock tr" "treatment"
expect "scancfg lock treatment o" "on off"
expect "scancfg export --o" "--output"
expect "scancfg --store X show --b" "--block"
[[ $status -eq 0 ]] && echo "completion of scancfg: complete -p gives \"$(complete -p scancfg)\"; all cases complete"
exit $status
