#!/usr/bin/env bash
# Runs every test: the unit and integration suites, the same suites under
# AddressSanitizer + UndefinedBehaviorSanitizer, short fuzz runs and the page tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== build and unit/integration tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300 -LE gui)

echo "== desktop tests (Xvfb, private session bus, window manager)"
(cd build && xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- \
  ctest --output-on-failure --timeout 600 -L gui)

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_BUILD_SHELL=OFF >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 600 -LE gui)

echo "== thread sanitizer build (agent and app tests)"
# Only the test programs that drive the agent and the controller from many
# threads; the GTK shell is left out.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_SHELL=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" -DCMAKE_C_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build-tsan -j "$jobs" --target orvane_agent_tests orvane_app_tests
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../scripts/tsan.supp" \
  ctest --output-on-failure -j "$jobs" --timeout 600 -LE 'gui|package' -E '_NOT_BUILT')

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets, a few seconds each"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_FUZZ=ON \
    -DORVANE_BUILD_SHELL=OFF -DORVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs"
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
