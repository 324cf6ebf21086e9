#!/usr/bin/env bash
# The naming rule (.clang-tidy) over src/, with the release build's compile
# commands (configure it first). All of src/ takes a few minutes on two
# cores; --changed looks only at the sources changed since BASE (default
# HEAD~1: the last commit, or everything a merge brought in), as
# scripts/test.sh does.
# Usage: scripts/tidy.sh [--changed [BASE]] [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
changed=""
while [ $# -gt 0 ]; do
  case $1 in
    --changed)
      changed=HEAD~1
      if [ $# -gt 1 ] && [ "${2#--}" = "$2" ]; then changed=$2; shift; fi ;;
    --build) build=$2; shift ;;
    *) echo "usage: scripts/tidy.sh [--changed [BASE]] [--build DIR]" >&2; exit 2 ;;
  esac
  shift
done
[ -f "$build/compile_commands.json" ] || { echo "tidy: no $build/compile_commands.json (configure first)" >&2; exit 2; }

files=("$PWD/src/")
if [ -n "$changed" ]; then
  if ! git rev-parse -q --verify "$changed^{commit}" >/dev/null; then
    echo "tidy: no commit $changed to compare with: looking at all of src/"
  else
    mapfile -t files < <(git diff --name-only --diff-filter=AMR "$changed" -- 'src/*.cpp' | sed "s|^|$PWD/|")
    if [ ${#files[@]} -eq 0 ]; then
      echo "tidy: no source of src/ changed since $changed"
      exit 0
    fi
  fi
fi
# A header is looked at through the sources that include it.
run-clang-tidy -quiet -p "$build" -j "$(nproc)" "${files[@]}" >"$build/tidy.log" 2>&1 || {
  grep -E 'warning:|error:' "$build/tidy.log" | sort -u >&2
  echo "tidy: the naming rule is broken (full output in $build/tidy.log)" >&2
  exit 1
}
echo "tidy: the naming rule holds (${changed:+sources changed since $changed, }${#files[@]} path(s))"
