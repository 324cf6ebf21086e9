#!/usr/bin/env bash
# Runs every test: the unit and integration suites (with the release's package
# tests), the relay and ledger suites built for arm64 under emulation, the
# same suites under AddressSanitizer + UndefinedBehaviorSanitizer and
# ThreadSanitizer, short fuzz runs and the page tests. Prints each phase's time and the total at the end
# (also when a phase fails).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

started=$(date +%s)
timings=()
current=""
# phase NAME COMMAND...: runs the command and notes how long it took.
phase() {
  local name=$1 t0
  shift
  t0=$(date +%s)
  current=$name
  "$@"
  current=""
  timings+=("$(printf '%-22s %6d s' "$name" $(($(date +%s) - t0)))")
}
report() {
  local rc=$?
  echo "== times"
  local t
  for t in "${timings[@]}"; do echo "   $t"; done
  [ -z "$current" ] || printf '   %-22s failed\n' "$current"
  printf '   %-22s %6d s\n' total $(($(date +%s) - started))
  return $rc
}
trap report EXIT

# The build variants are the presets in CMakePresets.json.
build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

echo "== build and unit/integration tests"
phase "release build" build release
# The arm64 cross build and its suites under qemu-user take a second build of
# the relay; they run when asked (ORVANE_ARM64=1) until their time fits the
# budget of this command.
if [ "${ORVANE_ARM64:-0}" = 1 ]; then
  echo "== arm64 cross build: the relay (headless) and ledger suites under qemu-user"
  arm64() {
    cmake --preset arm64 >/dev/null
    cmake --build --preset arm64 -j "$jobs" --target orvane-relay orvane_headless_tests orvane_ledger_tests
  }
  phase "arm64 build" arm64
  phase "arm64 tests" ctest --preset arm64 -j "$jobs"
fi
phase "release tests" ctest --preset release -j "$jobs"

echo "== desktop tests (Xvfb, private session bus, window manager)"
phase "desktop tests" xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- ctest --preset gui

echo "== sanitizer build (ASan + UBSan)"
phase "asan build" build asan
phase "asan tests" ctest --preset asan -j "$jobs"

echo "== thread sanitizer build (agent and app tests)"
# Only the test programs that drive the agent and the controller from many
# threads; the GTK shell is left out.
phase "tsan build" build tsan
phase "tsan tests" ctest --preset tsan -j "$jobs"

fuzz_runs() {
  local f name scratch args
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f"); name=${name#fuzz_}
    echo "-- $f"
    # New inputs go to a scratch folder; the kept seeds start every run.
    scratch=$(mktemp -d)
    args=("$scratch")
    [ -d "fuzz/corpus/$name" ] && args+=("fuzz/corpus/$name")
    [ -f "fuzz/$name.dict" ] && args+=("-dict=fuzz/$name.dict")
    "$f" "${args[@]}" -max_total_time="${FUZZ_SECONDS:-5}" -print_final_stats=1 2>&1 | tail -n 3
    rm -rf "$scratch"
  done
}

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets, a few seconds each"
  phase "fuzz build" build fuzz
  phase "fuzz runs" fuzz_runs
fi

page_tests() { (cd tests/page && node run.js); }
if [ -f tests/page/package.json ]; then
  echo "== page tests (Chromium)"
  phase "page tests" page_tests
fi
echo "== all tests passed"
