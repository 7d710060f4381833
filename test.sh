#!/usr/bin/env bash
# Installs what is missing, builds Kestrava with its tests and runs every test: first the unit
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, then the whole suite.
set -euo pipefail
KESTRAVA_ROOT="$(cd "$(dirname "$0")" && pwd)"
. "$KESTRAVA_ROOT/scripts/deps.sh"

kestrava_install_packages $KESTRAVA_BUILD_PACKAGES $KESTRAVA_RUN_PACKAGES $KESTRAVA_TEST_PACKAGES

jobs="$(nproc)"

echo "== Sanitizer build (address, undefined): unit tests"
kestrava_build "$KESTRAVA_ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKESTRAVA_BENCH=OFF \
    -DKESTRAVA_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$KESTRAVA_ROOT/build-asan" -L unit -j"$jobs" --output-on-failure

echo "== Sanitizer build (address, undefined): the main window's tests, menus answered late included"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$KESTRAVA_ROOT/build-asan/tests/ui/ui_gui_tests"

echo "== Sanitizer build (thread): the two-thread stress tests"
kestrava_build "$KESTRAVA_ROOT/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRAVA_BENCH=OFF \
    -DKESTRAVA_SANITIZE=thread --target engine_tests
TSAN_OPTIONS=halt_on_error=1 "$KESTRAVA_ROOT/build-tsan/tests/engine/engine_tests" --gtest_filter='*twoThreads*:*Loopback*'

echo "== Benchmarks: a short smoke run"
kestrava_build "$KESTRAVA_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
for bench in "$KESTRAVA_ROOT"/build/bench/kestrava_bench_*; do
    if [ -x "$bench" ]; then "$bench" --smoke; fi
done

echo "== Every test"
ctest --test-dir "$KESTRAVA_ROOT/build" -j"$jobs" --output-on-failure
