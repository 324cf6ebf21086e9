#!/usr/bin/env bash
# Runs every test: the unit and integration suites, the same suites under
# AddressSanitizer + UndefinedBehaviorSanitizer, short fuzz runs and the page tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The build variants are the presets in CMakePresets.json.
echo "== build and unit/integration tests"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

echo "== desktop tests (Xvfb, private session bus, window manager)"
xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- ctest --preset gui

echo "== sanitizer build (ASan + UBSan)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

echo "== thread sanitizer build (agent and app tests)"
# Only the test programs that drive the agent and the controller from many
# threads; the GTK shell is left out.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets, a few seconds each"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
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
fi

if [ -f tests/page/package.json ]; then
  echo "== page tests (Chromium)"
  (cd tests/page && node run.js)
fi
echo "== all tests passed"
