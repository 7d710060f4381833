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

echo "== Sanitizer build (thread): the two-thread stress tests"
kestrava_build "$KESTRAVA_ROOT/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRAVA_BENCH=OFF \
    -DKESTRAVA_SANITIZE=thread --target engine_tests
kestrava_build "$KESTRAVA_ROOT/build-tsan" --target mixer_tests
TSAN_OPTIONS=halt_on_error=1 "$KESTRAVA_ROOT/build-tsan/tests/engine/engine_tests" --gtest_filter='*twoThreads*:*Loopback*'
TSAN_OPTIONS=halt_on_error=1 "$KESTRAVA_ROOT/build-tsan/tests/mixer/mixer_tests" --gtest_filter='*WithoutAGapThroughEdits*'
# The PulseAudio capture thread against a reader thread, on a private daemon.
kestrava_build "$KESTRAVA_ROOT/build-tsan" --target engine_pulse_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$KESTRAVA_ROOT/tests/tsan-libpulse.supp" \
    "$KESTRAVA_ROOT/build-tsan/tests/engine/engine_pulse_tests" --gtest_filter='PulseLoopbackSourceTest.*'
kestrava_build "$KESTRAVA_ROOT/build-tsan" --target recording_tests
TSAN_OPTIONS=halt_on_error=1 "$KESTRAVA_ROOT/build-tsan/tests/recording/recording_tests" \
    --gtest_filter='Recorder.*:RecorderTest.*:RecorderTrack.*'

echo "== Benchmarks: a short smoke run"
kestrava_build "$KESTRAVA_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
for bench in "$KESTRAVA_ROOT"/build/bench/kestrava_bench_*; do
    if [ -x "$bench" ]; then "$bench" --smoke; fi
done

echo "== Every test"
ctest --test-dir "$KESTRAVA_ROOT/build" -j"$jobs" --output-on-failure
