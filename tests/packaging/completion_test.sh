#!/usr/bin/env bash
# orvane-relay's bash completion as bash-completion runs it: each line below is
# typed up to its end and <TAB> pressed; the offers must be exactly these.
#   completion_test.sh COMPLETION_SCRIPT
set -uo pipefail
script=$1
loader=/usr/share/bash-completion/bash_completion
[ -r "$loader" ] || { echo "completion test: $loader missing (bash-completion)" >&2; exit 1; }
# shellcheck disable=SC1090
source "$loader"
# shellcheck disable=SC1090
source "$script"

dir=$(mktemp -d /tmp/orvane-completion-XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/accounts"
touch "$dir/work.json" "$dir/notes.txt"

# The offers for `line`, sorted, one line. Words split as readline splits them
# (COMP_WORDBREAKS has = and :), which bash-completion joins back together.
offers() {
  local line=$1
  COMP_LINE=$line
  COMP_POINT=${#line}
  local rest=$line word=""
  COMP_WORDS=()
  while [ -n "$rest" ]; do
    local c=${rest:0:1}
    rest=${rest:1}
    if [ "$c" = " " ]; then
      [ -n "$word" ] && COMP_WORDS+=("$word")
      word=""
    elif [[ "=:" == *"$c"* ]]; then
      [ -n "$word" ] && COMP_WORDS+=("$word")
      COMP_WORDS+=("$c")
      word=""
    else
      word+=$c
    fi
  done
  COMP_WORDS+=("$word")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _orvane_relay orvane-relay "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

failed=0
while IFS='|' read -r line want; do
  [ -z "$line" ] && continue
  line=${line//@DIR@/$dir}
  want=${want//@DIR@/$dir}
  got=$(offers "$line")
  if [ "$got" != "$want" ]; then
    echo "completion test: '$line<TAB>' offered '$got', want '$want'" >&2
    failed=1
  fi
done <<'CASES'
orvane-relay |log login plan set-key stats
orvane-relay l|log login
orvane-relay -|--allow-remote --config --help --metrics --on-pause-arg --on-pause-command --ui --version
orvane-relay --on-pause-arg |
orvane-relay --on-pause-command /bin/true -|--allow-remote --config --help --metrics --on-pause-arg --on-pause-command --ui --version
orvane-relay --config @DIR@/ |log login plan set-key stats
orvane-relay --config @DIR@/|@DIR@/accounts @DIR@/work.json
orvane-relay --config=@DIR@/w|@DIR@/work.json
orvane-relay --ui |127.0.0.1: [::1]:
orvane-relay login -|--config --help --server
orvane-relay set-key -|--config --help
orvane-relay set-key --config @DIR@/work.json -|--config --help
orvane-relay stats --|--config --help --json
orvane-relay log -|--config --csv --days --help --json --limit --since --summary --until --wide
orvane-relay log --limit |all
orvane-relay log --days 3 --until |
orvane-relay plan -|--config --daily-tokens --help --hours --keep-days --quota-guard --zone
orvane-relay plan --hours |off
orvane-relay plan --keep-days |
orvane-relay stats |
orvane-relay bogus -|
CASES
[ "$failed" = 0 ] && echo "completion test: ok"
exit "$failed"
