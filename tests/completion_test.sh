#!/usr/bin/env bash
# The bash completion that pipebench makes of its tables completes what a
# person starts to type: the commands, each command's options, the values of
# options, and each command's own words; and it offers every option the usage
# text lists.
#   completion_test.sh PIPEBENCH COMPLETION_FILE
set -euo pipefail
pipebench=$1
script=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; failed=1; }
failed=0

# Only a completion that bash itself runs may set its options.
compopt() { :; }
# shellcheck source=/dev/null
source "$script"

# What _pipebench offers for a line, with its words split as bash splits them
# (an = apart), sorted, on one line.
offered() {
  local line=$1 split
  split=$(sed -E 's/=([^ ])/ = \1/g; s/([^ ])=$/\1 =/' <<<"$line")
  read -ra COMP_WORDS <<<"$split"
  [[ $line != *' ' ]] || COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _pipebench
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '
}

touch "$work/a.json" "$work/b.txt"
mkdir "$work/dir"
cases=(
  "pipebench |check compare completion history install matrix receive send"
  "pipebench comp|compare completion"
  "pipebench install --|--help --prefix --ssh --version"
  "pipebench mat|matrix"
  "pipebench --car|--carrier"
  "pipebench --carrier f|fifo file"
  "pipebench --carrier=pipe|pipe pipe-1m"
  "pipebench --sweep p|pairs= pipe-size="
  "pipebench --sweep=|pairs= pipe-size="
  "pipebench --rounds |auto"
  "pipebench --precision |"
  "pipebench --no-peers --q|--quiet"
  "pipebench --json $work/a|$work/a.json"
  "pipebench --file-dir $work/|$work/dir"
  "pipebench matrix --no-|--no-check --no-link-ceiling --no-wait"
  "pipebench compare --fail|--fail-if-slower --fail-if-unjudged"
  "pipebench compare $work/a|$work/a.json"
  "pipebench compare $work/|$work/a.json $work/dir"
  "pipebench compare $work/b|"
  "pipebench completion --|--help --version"
  "pipebench check --|--help --version"
  "pipebench receive --|--accept-timeout --checker --help --link-ceiling --on --peer --ports --tcp-info --version"
)
for c in "${cases[@]}"; do
  line=${c%%|*}
  want=${c#*|}
  got=$(offered "$line")
  [ "$got" = "$want" ] || fail "'$line': offered '$got', not '$want'"
done

# Every option the usage text gives a run is offered after --.
all=" $(offered "pipebench --") "
for option in $("$pipebench" --help | sed '/^Carriers:/q' | grep -oE '^  --[a-z-]+'); do
  [[ $all == *" $option "* ]] || fail "--help lists $option and the completion does not offer it"
done
# completion takes --help as every command does, and the usage names it.
usage=$("$pipebench" completion --help) || fail "pipebench completion --help fails"
grep -q '^ *\(usage: \)\?pipebench completion' <<<"$usage" \
  || fail "pipebench completion --help gives no usage of completion"
[ "$failed" = 0 ] && echo "the completion offers what was typed towards"
exit "$failed"
