#!/bin/bash
# Every systemd unit the packages ship is fenced: systemd's own rating of its
# exposure is at most 2.5 (0 is fully fenced, 10 not at all).
# usage: unit_security_test.sh <source dir>
set -euo pipefail
source=$1
limit=2.5
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing (scripts/install.sh installs it)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A user manager's offline view still wants a runtime folder of its own.
mkdir -m 0700 "$work/runtime"
status=0
checked=0
for unit in "$source"/packaging/*.service; do
  name=$(basename "$unit")
  said=$(cd "$(dirname "$unit")" && XDG_RUNTIME_DIR="$work/runtime" \
    systemd-analyze security --offline=yes --user --no-pager "./$name" 2>&1) || true
  score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$said")
  if [ -z "$score" ]; then
    echo "$name: no rating from systemd-analyze:"; echo "$said"; status=1; continue
  fi
  if awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s > l) }'; then
    echo "$name: exposure $score is above $limit; what counts against it:"
    grep '✗' <<<"$said" || true
    status=1
  else
    echo "$name: exposure $score"
  fi
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || { echo "no units under $source/packaging"; exit 1; }
exit $status
