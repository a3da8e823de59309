#!/usr/bin/env bash
# Drives the bash completion of halvanectl against the default rig in a scratch
# home folder. Usage: completion-test.sh <halvanectl> <completion script>
set -uo pipefail
program=$1
script=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch
unset HALVANE_RIG LANGUAGE LC_ALL LC_MESSAGES
export HALVANE_MACHINE=rig
export LANG=C.UTF-8
mkdir "$scratch/bin"
ln -s "$(realpath "$program")" "$scratch/bin/halvanectl"
export PATH=$scratch/bin:$PATH
# shellcheck source=/dev/null
source "$script"

failures=0
# complete WORD... : fills COMPREPLY for the last word as the cursor position.
complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _halvanectl
}
# expect "description" "expected replies, one per line, sorted" WORD...
expect() {
    local what=$1 want=$2
    shift 2
    complete_line "$@"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
    [[ ${#COMPREPLY[@]} -eq 0 ]] && got=""
    if [[ $got != "$(printf '%s' "$want" | LC_ALL=C sort)" ]]; then
        echo "FAIL: $what"
        echo "  words: $*"
        echo "  want: $(printf '%s' "$want" | LC_ALL=C sort | tr '\n' '|')"
        echo "  got:  $(printf '%s' "$got" | tr '\n' '|')"
        failures=$((failures + 1))
    fi
}

# The displays the tool lists, as the completion should offer them.
halvanectl list >/dev/null || { echo "FAIL: halvanectl list does not run"; exit 1; }
mapfile -t ids < <(halvanectl list | sed -n 's/^\[\([0-9]*\)\] .*/\1/p')
mapfile -t names < <(halvanectl list | sed -n 's/^\[[0-9]*\] \(.*\)  (.*)$/\1/p')
((${#ids[@]} >= 2)) || { echo "FAIL: the default rig lists fewer than two displays"; exit 1; }
spaced=
for name in "${names[@]}"; do [[ $name == *' '* ]] && spaced=$name && break; done
[[ -n $spaced ]] || { echo "FAIL: no display name with a space in the default rig"; exit 1; }
displays=$( (printf '%s\n' "${ids[@]}"; for n in "${names[@]}"; do printf '%q\n' "$n"; done) )

# Command words.
expect "bri completes brightness" "brightness" halvanectl bri
expect "r offers rotate, rotate-probe and remember" $'remember\nrotate\nrotate-probe' halvanectl r
expect "on and off" $'off\non' halvanectl o
expect "the command word after a global option" "brightness" halvanectl --lang en bri
expect "--lang offers its languages" $'en\nsystem\nzh' halvanectl --lang ""
expect "--json is offered anywhere" "--json" halvanectl brightness --j
expect "--json is no word of the command" "$(printf 'off\non')" halvanectl mute --json "${ids[0]}" ""
# Display arguments from the live list.
expect "brightness offers every display" "$displays" halvanectl brightness ""
expect "displays after options between the words" "$displays" halvanectl -v brightness --lang zh ""
expect "a name with spaces is quoted" "$(printf '%q' "$spaced")" halvanectl details "${spaced:0:3}"
expect "a name typed in double quotes stays in them" "\"$spaced\"" halvanectl details "\"${spaced:0:3}"
expect "names match in any letter case" "$(printf '%q' "$spaced")" halvanectl details "$(tr '[:upper:]' '[:lower:]' <<<"${spaced:0:3}")"
expect "commands without a display offer nothing" "" halvanectl list ""
expect "arrange offers tile and the displays" "$(printf 'tile\n%s' "$displays")" halvanectl arrange ""
# Fixed words of each command.
expect "mute on|off" $'off\non' halvanectl mute "${ids[0]}" ""
expect "power on|off|standby" $'off\non\nstandby' halvanectl power "${ids[0]}" ""
expect "follow o" $'off\non' halvanectl follow "${ids[1]}" o
expect "rotate angles" $'0\n180\n270\n90' halvanectl rotate "${ids[0]}" ""
expect "arrange sides" $'above\nbelow\nleft\nright' halvanectl arrange "${ids[1]}" ""
expect "arrange tile takes nothing more" "" halvanectl arrange tile ""
expect "hidpi words" $'install\nremove\nshow' halvanectl hidpi "${ids[0]}" ""
expect "input names" $'hdmi1\nhdmi2' halvanectl input "${ids[1]}" hd
expect "remember words" $'clear\noff\non\nshow' halvanectl remember ""
expect "preset words" $'apply\nauto\ndelete\nlist\nsave' halvanectl preset ""
expect "modes --all" "--all" halvanectl modes "${ids[0]}" --a
expect "caps --refresh" "--refresh" halvanectl caps "${ids[0]}" --r
expect "name -" "-" halvanectl name "${ids[0]}" -
expect "no words after a level" "" halvanectl brightness "${ids[0]}" ""
# Preset names come from the saved presets (once the tool has the command).
if halvanectl preset save "Desk evening" >/dev/null && halvanectl preset save work >/dev/null; then
  expect "preset apply offers the presets" $'Desk\\ evening\nwork' halvanectl preset apply ""
  expect "preset delete completes one" "work" halvanectl preset delete w
fi

if ((failures)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "bash completion: all cases pass"
