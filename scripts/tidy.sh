#!/usr/bin/env bash
# The naming rule (.clang-tidy) over every source file of src/, with the
# release build's compile commands (scripts/test.sh builds it first).
# Usage: scripts/tidy.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/compile_commands.json" ] || { echo "tidy: no $build/compile_commands.json (configure first)" >&2; exit 2; }
run-clang-tidy -quiet -p "$build" -j "$(nproc)" "$PWD/src/" >"$build/tidy.log" 2>&1 || {
  grep -E 'warning:|error:' "$build/tidy.log" | sort -u >&2
  echo "tidy: the naming rule is broken (full output in $build/tidy.log)" >&2
  exit 1
}
echo "tidy: src/ follows the naming rule"
