#!/usr/bin/env bash
# Every command of the usage text has an entry in each manual page, and each
# page formats without warnings. Usage: man-test.sh <halvanectl> <page>...
set -uo pipefail
program=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch
unset HALVANE_RIG
export HALVANE_MACHINE=rig

usage=$("$program" --lang en help) || { echo "FAIL: halvanectl help does not run"; exit 1; }
# The command words: the first word of each indented line, and the word after
# each " / " or "|  " that starts a second form (off ... / on, arrange ... | arrange tile).
mapfile -t commands < <(
    printf '%s\n' "$usage" | grep -E '^  [a-z]' | sed -E 's/^  ([a-z-]+).*/\1/'
    printf '%s\n' "$usage" | grep -E '^  [a-z]' | grep -oE '(> / |\|  )[a-z-]+' | sed -E 's/.* //'
)
((${#commands[@]} >= 20)) || { echo "FAIL: found only ${#commands[@]} commands in the usage text"; exit 1; }

failures=0
for page in "$@"; do
    if command -v man >/dev/null; then
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        if [[ -n $warnings ]]; then
            echo "FAIL: $page formats with warnings:"
            echo "$warnings"
            failures=$((failures + 1))
        fi
    fi
    # An entry: a tagged paragraph (.TP) whose tag starts with the command word.
    entries=$(awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' "$page" |
              sed -E 's/^\.[A-Z]+ +//; s/^"//; s/\\-/-/g; s/\\f[BIPR]//g')
    for command in "${commands[@]}"; do
        if ! grep -qE "(^|, )$command( |,|\"|$)" <<<"$entries"; then
            echo "FAIL: $page has no entry for the command \"$command\""
            failures=$((failures + 1))
        fi
    done
done
((failures)) && exit 1
echo "manual pages: ${#commands[@]} commands documented in $# page(s)"
