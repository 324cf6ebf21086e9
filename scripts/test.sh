#!/usr/bin/env bash
# Runs every test: the unit and simulator suites, the desktop under Xvfb, the
# page in Chromium, the relay and ledger suites built for arm64 under
# qemu-user, the packages and the release (image, apt repository, upgrade),
# the suites again under AddressSanitizer + UndefinedBehaviorSanitizer and
# ThreadSanitizer, and short fuzz runs. Prints each phase's time and the total
# at the end (also when a phase fails). ORVANE_ARM64=0 leaves out the arm64
# phases (and with them the release, which needs the arm64 relay).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# The release builds its programs in folders of its own with the test
# builds' flags: ccache hands it their objects (paths relative to the tree,
# the build folder left out of the hash).
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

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
  if [ -n "${root_job:-}" ] && kill -0 "$root_job" 2>/dev/null; then
    kill -- -"$root_job" 2>/dev/null || true
  fi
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

# The release tests' minimal Debian root is mostly waiting on the mirror and
# dpkg: made beside the builds, and waited for before the package tests.
root_job=""
if [ "${ORVANE_ARM64:-1}" = 1 ] && [ "$(id -u)" = 0 ]; then
  mkdir -p build
  # A session of its own, so a failed run ends it with all its children.
  setsid tests/packaging/apt_test.sh root "$PWD/build/debian-root" >build/debian-root.log 2>&1 &
  root_job=$!
fi

echo "== build, unit and simulator suites"
phase "release build" build release
phase "release tests" ctest --preset release -j "$jobs"

echo "== the naming rule on the sources the last commit changed"
phase "naming rule" scripts/tidy.sh --changed

echo "== desktop tests (Xvfb, private session bus, window manager)"
phase "desktop tests" xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- ctest --preset gui

echo "== page tests (Chromium)"
phase "page tests" ctest --preset page

if [ "${ORVANE_ARM64:-1}" = 1 ]; then
  echo "== arm64 cross build: the relay (headless) and ledger suites under qemu-user"
  arm64_build() {
    cmake --preset arm64 >/dev/null
    cmake --build --preset arm64 -j "$jobs" --target orvane-relay orvane_headless_tests orvane_ledger_tests
  }
  phase "arm64 build" arm64_build
  # The preset runs what was built: here the relay's and the ledger's suites.
  phase "arm64 tests" ctest --preset arm64 -j "$jobs"

  echo "== packages and the release: .debs, image, apt repository, upgrade"
  if [ -n "$root_job" ] && ! wait "$root_job"; then
    cat build/debian-root.log >&2
    echo "test: the Debian root for the release tests could not be made" >&2
    exit 1
  fi
  phase "package tests" ctest --preset package
fi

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

echo "== all tests passed"
