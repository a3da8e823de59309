# bash completion for halvanectl
#
# Completes the command word, then the display argument from the live display
# list (IDs and names), then each command's fixed words.

# The displays of `halvanectl list`: each ID, then each name, one per line.
_halvanectl_displays() {
    local line
    while IFS= read -r line; do
        if [[ $line =~ ^\[([0-9]+)\]\ (.*)\ \ \(.*\)$ ]] || [[ $line =~ ^\[([0-9]+)\]\ (.*)$ ]]; then
            printf '%s\n%s\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
        fi
    done < <("$1" list 2>/dev/null)
}

# The preset names of `halvanectl preset list`.
_halvanectl_presets() {
    local line
    while IFS= read -r line; do
        [[ $line =~ ^\ \ ([^ ].*)\ \ —\ \ [0-9]+ ]] && printf '%s\n' "${BASH_REMATCH[1]}"
    done < <("$1" preset list 2>/dev/null)
}

# Offers every candidate (one per line on standard input) that starts with the
# word being typed, ignoring letter case, quoted for the shell.
_halvanectl_offer() {
    local cur=$1 quote= candidate
    if [[ $cur == \"* || $cur == \'* ]]; then
        quote=${cur:0:1}
        cur=${cur:1}
    else
        cur=${cur//\\/}
    fi
    local lower=${cur,,}
    while IFS= read -r candidate; do
        [[ -n $candidate && ${candidate,,} == "$lower"* ]] || continue
        if [[ -n $quote ]]; then
            COMPREPLY+=("$quote$candidate$quote")
        elif [[ $candidate =~ [^A-Za-z0-9._/+@%,:=-] ]]; then
            COMPREPLY+=("$(printf '%q' "$candidate")")
        else
            COMPREPLY+=("$candidate")
        fi
    done
}

_halvanectl() {
    COMPREPLY=()
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local program=${COMP_WORDS[0]}
    [[ $program == '~/'* ]] && program=$HOME/${program:2}
    type -P -- "$program" >/dev/null 2>&1 || [[ -x $program ]] || program=halvanectl

    if [[ $prev == --lang ]]; then
        _halvanectl_offer "$cur" <<<$'zh\nen\nsystem'
        return
    fi

    # The words before the cursor without the global options.
    local -a words=()
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --lang) ((i++)) ;;
            --verbose | -v | --json) ;;
            *) words+=("${COMP_WORDS[i]}") ;;
        esac
    done
    local position=${#words[@]}

    # Options may stand anywhere; `name <disp> -` removes a name instead.
    if [[ $cur == -* ]] && ! [[ ${words[0]-} == name && $position -eq 2 ]]; then
        local options=$'--lang\n--verbose\n-v\n--json'
        ((position == 0)) && options+=$'\n--help\n-h'
        [[ ${words[0]-} == modes ]] && options+=$'\n--all'
        [[ ${words[0]-} == caps ]] && options+=$'\n--refresh'
        [[ ${words[0]-} == set-mode ]] && options+=$'\n--revert'
        [[ ${words[0]-} == layout ]] && options+=$'\n--ascii'
        _halvanectl_offer "$cur" <<<"$options"
        return
    fi

    if ((position == 0)); then
        _halvanectl_offer "$cur" <<<$'list\ndiag\nmodes\nset-mode\nbrightness\ncontrast\nvolume\nwarmth\nmute
input\nrotate-probe\nrotate\npower\noff\ndisconnect\non\nconnect\nmain\nhidpi\nedid\ncaps\nvcp\nname
follow\nprotect\nlog\ndetails\npreset\ncolor\narrange\ncapture\nremember\naudio\ncompat\nupdatecheck\nsleep\nwatch\nlayout\nhelp'
        return
    fi

    local command=${words[0]}
    case $command in
        preset)
            if ((position == 1)); then
                _halvanectl_offer "$cur" <<<$'list\nsave\napply\ndelete\nauto'
            elif ((position == 2)) && [[ ${words[1]} == apply || ${words[1]} == delete || ${words[1]} == save || ${words[1]} == auto ]]; then
                _halvanectl_offer "$cur" < <(_halvanectl_presets "$program")
            elif ((position == 3)) && [[ ${words[1]} == auto ]]; then
                _halvanectl_offer "$cur" <<<$'on\noff'
            fi
            return ;;
        remember)
            ((position == 1)) && _halvanectl_offer "$cur" <<<$'on\noff\nshow\nclear'
            return ;;
        arrange)
            if ((position == 1)); then
                _halvanectl_offer "$cur" < <(printf 'tile\n'; _halvanectl_displays "$program")
            elif ((position == 2)) && [[ ${words[1]} != tile ]]; then
                _halvanectl_offer "$cur" <<<$'left\nright\nabove\nbelow'
            fi
            return ;;
        list | diag | log | audio | compat | updatecheck | sleep | watch | layout | help)
            return ;;
        modes | set-mode | brightness | contrast | volume | warmth | mute | input | rotate-probe | rotate | power | \
        off | disconnect | on | connect | main | hidpi | edid | caps | vcp | name | follow | protect | details | \
        color | capture) ;;
        *) return ;;
    esac

    if ((position == 1)); then
        _halvanectl_offer "$cur" < <(_halvanectl_displays "$program")
        return
    fi
    ((position == 2)) || return
    case $command in
        mute) _halvanectl_offer "$cur" <<<$'on\noff' ;;
        follow | protect) _halvanectl_offer "$cur" <<<$'on\noff' ;;
        power) _halvanectl_offer "$cur" <<<$'on\noff\nstandby' ;;
        rotate) _halvanectl_offer "$cur" <<<$'0\n90\n180\n270' ;;
        hidpi) _halvanectl_offer "$cur" <<<$'show\ninstall\nremove' ;;
        input) _halvanectl_offer "$cur" <<<$'vga\ndvi1\ndvi2\ndisplayport1\ndisplayport2\nhdmi1\nhdmi2\nusb-c' ;;
        modes) _halvanectl_offer "$cur" <<<'--all' ;;
        name) _halvanectl_offer "$cur" <<<'-' ;;
        capture) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
        edid) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    esac
}

complete -F _halvanectl halvanectl
