# Sourced by test.sh: runs the tests so that none passes unseen. GoogleTest passes a run whose
# filter selects no test, and CTest and GoogleTest count a skipped test among the passes. So a
# binary run directly must run at least one test, and every test skipped anywhere in the run
# is listed at the end with its reason.

# Labels whose tests need nothing that CI's machine lacks: under CI=true a skip among them fails
# the run. The link tests and the tmpfs cases need user namespaces, which a CI machine may not
# allow; their skips are listed only.
KESTRAVA_NEVER_SKIPPED_ON_CI='^(jack|pulse|pipewire|gui)$'

# kestrava_skipped_log_start FILE: the test processes started from here on note each test they
# skip in FILE, one line each: name, build folder, binary, reason, separated by tabs.
kestrava_skipped_log_start() {
    mkdir -p "$(dirname "$1")"
    : > "$1"
    export KESTRAVA_SKIPPED_LOG="$1"
}

# kestrava_gtest BINARY [ARGS...]: runs a test binary directly, as the sanitizer stages do.
# Fails when its filter selects no test, as a renamed test or binary would leave it.
kestrava_gtest() {
    local binary="$1"; shift
    local selected
    selected="$("$binary" "$@" --gtest_list_tests | grep -c '^  ')" || selected=0
    if [ "$selected" -eq 0 ]; then
        echo "No test selected: ${binary#"$KESTRAVA_ROOT/"} $*" >&2
        return 1
    fi
    "$binary" "$@"
}

# kestrava_ctest BUILD_DIR [CTEST_OPTIONS...]: CTest over a build, its output also kept in
# BUILD_DIR/ctest.log. Fails when the options select no test. Fails too when CTest counts a
# test as skipped that GoogleTest did not skip: CTest takes any output with GoogleTest's skip
# mark in it for a skip, whatever the exit status. GoogleTest prints that mark for each test
# of a suite whose set-up failed, and a test may print a skipped child's output.
kestrava_ctest() {
    local dir="$1"; shift
    local status=0
    ctest --test-dir "$dir" --output-on-failure --no-tests=error --output-log "$dir/ctest.log" "$@" || status=$?

    local skipped name logged binary reason seen unexplained=()
    while read -r skipped; do
        seen=0
        while IFS=$'\t' read -r name logged binary reason; do
            if [ "$name" = "$skipped" ] && [ "$logged" -ef "$dir" ]; then seen=1; fi
        done < "$KESTRAVA_SKIPPED_LOG"
        [ "$seen" -eq 1 ] || unexplained+=("$skipped")
    done < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$dir/ctest.log")
    if [ ${#unexplained[@]} -gt 0 ]; then
        echo "CTest counted these as skipped, but GoogleTest did not skip them (a failed set-up, or another run's skip in their output): ${unexplained[*]}"
        echo "(their output: $dir/Testing/Temporary/LastTest.log)"
        status=1
    fi
    return "$status"
}

# kestrava_skipped_report: lists every test skipped in this run with its binary and reason, or
# "none". Under CI=true, fails when one of them carries a label of KESTRAVA_NEVER_SKIPPED_ON_CI.
kestrava_skipped_report() {
    echo "== Skipped tests"
    if [ ! -s "$KESTRAVA_SKIPPED_LOG" ]; then
        echo "none"
        return 0
    fi
    local name dir binary reason labelled needed=()
    while IFS=$'\t' read -r name dir binary reason; do
        echo "  $name (${binary#"$KESTRAVA_ROOT/"}): $reason"
        labelled="$(ctest --test-dir "$dir" -N -L "$KESTRAVA_NEVER_SKIPPED_ON_CI" < /dev/null | sed -n 's/^ *Test *#[0-9]*: //p')"
        if grep -qxF "$name" <<< "$labelled"; then
            needed+=("$name")
        fi
    done < "$KESTRAVA_SKIPPED_LOG"
    if [ "${CI:-}" = "true" ] && [ ${#needed[@]} -gt 0 ]; then
        echo "CI: these tests were skipped, yet this machine has all that their label needs (jack, pulse, pipewire, gui): ${needed[*]}"
        return 1
    fi
}

# kestrava_ctest_last BUILD_DIR [CTEST_OPTIONS...]: the run's last stage. CTest, the list of every
# test skipped in the run, then CTest's summary once more, so that the run ends with it.
kestrava_ctest_last() {
    local dir="$1" status=0
    kestrava_ctest "$@" || status=1
    kestrava_skipped_report || status=1
    echo "== CTest's summary"
    sed -n '/% tests passed, /,$p' "$dir/ctest.log"
    return "$status"
}
