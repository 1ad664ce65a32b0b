# bash completion of scancfg. The names of the settings and the lock groups
# come from the program's own help (scancfg set --help, scancfg lock --help),
# so that they are those of the scancfg being completed.

_scancfg_settings() {
    "$1" set --help 2>/dev/null | sed -n '/^settings:$/,/^$/s/^  \([A-Za-z][A-Za-z]*\) .*/\1/p'
}

_scancfg_groups() {
    "$1" lock --help 2>/dev/null | sed -n 's/^  \([a-z][a-z-]*\)  .*/\1/p'
}

_scancfg() {
    local cur prev program command i
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    program=${COMP_WORDS[0]}
    COMPREPLY=()
    case $prev in
        --module | -o | --output | --dir)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --store)
            return
            ;;
    esac
    # The command: the first word after the program's own options.
    command=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --module | --store) ((i++)) ;;
            -*) ;;
            *)
                command=${COMP_WORDS[i]}
                break
                ;;
        esac
    done
    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--module --store --help --version' -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'show get set reset lock export import demo help' -- "$cur"))
        fi
        return
    fi
    case $command in
        show) COMPREPLY=($(compgen -W '--json --block --defaults --help' -- "$cur")) ;;
        get | reset)
            if [[ $cur == -* ]]; then
                [[ $command == get ]] && COMPREPLY=($(compgen -W '--json --defaults --help --' -- "$cur"))
                [[ $command == reset ]] && COMPREPLY=($(compgen -W '--json -q --quiet --help --' -- "$cur"))
            else
                COMPREPLY=($(compgen -W "$(_scancfg_settings "$program")" -- "$cur"))
            fi
            ;;
        set)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--json -q --quiet --follow-log --help --' -- "$cur"))
            elif [[ $cur == *=* ]]; then
                local name=${cur%%=*}
                COMPREPLY=($(compgen -P "$name=" -W 'on off' -- "${cur#*=}"))
            else
                compopt -o nospace 2>/dev/null
                COMPREPLY=($(compgen -S = -W "$(_scancfg_settings "$program")" -- "$cur"))
            fi
            ;;
        lock)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--json -q --quiet --help' -- "$cur"))
            elif [[ $prev == lock ]]; then
                COMPREPLY=($(compgen -W "$(_scancfg_groups "$program")" -- "$cur"))
            else
                COMPREPLY=($(compgen -W 'on off' -- "$cur"))
            fi
            ;;
        export) COMPREPLY=($(compgen -W '--defaults -o --output --help' -- "$cur")) ;;
        import)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--json -q --quiet --help --' -- "$cur"))
            else
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            ;;
        demo) COMPREPLY=($(compgen -W '--dir --help' -- "$cur")) ;;
        help) COMPREPLY=($(compgen -W 'show get set reset lock export import demo help' -- "$cur")) ;;
    esac
}
complete -F _scancfg scancfg
