#!/usr/bin/env bash
# Installs what is missing, builds Kestrava with its tests and runs every test: first the unit
# and plug-in tests under AddressSanitizer and UndefinedBehaviorSanitizer, then the stress tests
# of the engine, the mixer, the plug-in host and the session under ThreadSanitizer, then a
# bounded run of the session reader's fuzz target, then the whole suite. It ends with the list
# of every test skipped on the way and CTest's summary.
set -euo pipefail
KESTRAVA_ROOT="$(cd "$(dirname "$0")" && pwd)"
. "$KESTRAVA_ROOT/scripts/deps.sh"
. "$KESTRAVA_ROOT/scripts/test-checks.sh"

kestrava_install_packages $KESTRAVA_BUILD_PACKAGES $KESTRAVA_RUN_PACKAGES $KESTRAVA_TEST_PACKAGES

jobs="$(nproc)"
kestrava_skipped_log_start "$KESTRAVA_ROOT/build/skipped-tests.txt"

echo "== Sanitizer build (address, undefined): unit and plug-in tests"
kestrava_build "$KESTRAVA_ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKESTRAVA_BENCH=OFF \
    -DKESTRAVA_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=0 \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$KESTRAVA_ROOT/tests/ubsan.supp" \
    kestrava_ctest "$KESTRAVA_ROOT/build-asan" -L 'unit|plugin' -j"$jobs"

echo "== Sanitizer build (address, undefined): the main window's tests, menus answered late included"
ASAN_OPTIONS=detect_leaks=0 \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$KESTRAVA_ROOT/tests/ubsan.supp" \
    kestrava_gtest "$KESTRAVA_ROOT/build-asan/tests/ui/ui_gui_tests"
ASAN_OPTIONS=detect_leaks=0 \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$KESTRAVA_ROOT/tests/ubsan.supp" \
    kestrava_gtest "$KESTRAVA_ROOT/build-asan/tests/ui/ui_jack_tests"
# Plug-in editor windows: real editors opened, shown above the main window and closed.
for binary in ui/ui_plugin_gui_tests plugins/plugins_gui_tests; do
    ASAN_OPTIONS=detect_leaks=0 \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$KESTRAVA_ROOT/tests/ubsan.supp" \
        kestrava_gtest "$KESTRAVA_ROOT/build-asan/tests/$binary"
done
# The strips' menus with real plug-ins: editors closed and plug-ins freed, menus outliving strips.
ASAN_OPTIONS=detect_leaks=0 \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$KESTRAVA_ROOT/tests/ubsan.supp" \
    kestrava_gtest "$KESTRAVA_ROOT/build-asan/tests/ui/ui_strip_menu_tests"
# The real program closed while a file chooser or the audio settings are open.
ASAN_OPTIONS=detect_leaks=0 \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$KESTRAVA_ROOT/tests/ubsan.supp" \
    kestrava_gtest "$KESTRAVA_ROOT/build-asan/tests/app/app_gui_tests" --gtest_filter='KestravaApplicationGui.closingTheWindowWith*'

echo "== Sanitizer build (thread): the engine, mixer and plug-in host stress tests"
kestrava_build "$KESTRAVA_ROOT/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRAVA_BENCH=OFF \
    -DKESTRAVA_SANITIZE=thread \
    --target fixtures_tests --target engine_tests --target mixer_tests --target plugins_tests \
    --target session_tests
# Every test where two threads meet: plans, settings, edits carried across plans, plug-ins
# prepared or removed while another thread renders, the loopback ring; and the allocation
# guard under this runtime.
stress='*twoThreads*:*Loopback*:*AnotherThread*:*WithoutAGapThroughEdits*:AllocationGuard.*'
for binary in fixtures_tests engine/engine_tests mixer/mixer_tests plugins/plugins_tests session/session_tests; do
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$KESTRAVA_ROOT/tests/tsan.supp" \
        kestrava_gtest "$KESTRAVA_ROOT/build-tsan/tests/$binary" --gtest_filter="$stress"
done
# The PulseAudio capture thread against a reader thread, on a private daemon, players
# recorded one by one included.
kestrava_build "$KESTRAVA_ROOT/build-tsan" --target engine_pulse_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$KESTRAVA_ROOT/tests/tsan-libpulse.supp" \
    kestrava_gtest "$KESTRAVA_ROOT/build-tsan/tests/engine/engine_pulse_tests" --gtest_filter='*PulseLoopbackSource*'
# The recorder: its tracks written by the audio thread, drained by the writer thread and
# closed by the message thread.
kestrava_build "$KESTRAVA_ROOT/build-tsan" --target recording_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$KESTRAVA_ROOT/tests/tsan.supp" \
    kestrava_gtest "$KESTRAVA_ROOT/build-tsan/tests/recording/recording_tests" --gtest_filter='Recorder.*:RecorderTest.*:RecorderTrack.*'

echo "== Fuzzing the session reader (clang, libFuzzer): a bounded run"
kestrava_build "$KESTRAVA_ROOT/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKESTRAVA_TESTS=OFF -DKESTRAVA_BENCH=OFF \
    -DKESTRAVA_FUZZ=ON -DKESTRAVA_SANITIZE=address,undefined --target kestrava_fuzz_session
# New inputs go to the build's own corpus; the seeds (real saved sessions) stay as they are.
mkdir -p "$KESTRAVA_ROOT/build-fuzz/corpus"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$KESTRAVA_ROOT/build-fuzz/fuzz/kestrava_fuzz_session" -runs=20000 -max_len=16384 \
    -dict="$KESTRAVA_ROOT/fuzz/session.dict" "$KESTRAVA_ROOT/build-fuzz/corpus" "$KESTRAVA_ROOT/fuzz/seeds"

echo "== Benchmarks: a short smoke run"
# The same build folder as run.sh, which leaves the tests and benchmarks out: asked for again.
kestrava_build "$KESTRAVA_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRAVA_TESTS=ON -DKESTRAVA_BENCH=ON
for bench in "$KESTRAVA_ROOT"/build/bench/kestrava_bench_*; do
    if [ -x "$bench" ]; then "$bench" --smoke; fi
done

echo "== Every test"
kestrava_ctest_last "$KESTRAVA_ROOT/build" -j"$jobs"
