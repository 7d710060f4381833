#!/usr/bin/env bash
# Installs what is missing, builds Kestrava and starts it. On a headless machine it starts a
# virtual display; without a running JACK server or an ALSA device, a private JACK server.
set -euo pipefail
KESTRAVA_ROOT="$(cd "$(dirname "$0")" && pwd)"
. "$KESTRAVA_ROOT/scripts/deps.sh"

kestrava_install_packages $KESTRAVA_BUILD_PACKAGES $KESTRAVA_RUN_PACKAGES
kestrava_build "$KESTRAVA_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRAVA_TESTS=OFF -DKESTRAVA_BENCH=OFF

started=()
temporary=()
cleanup() {
    local pid
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -f "${temporary[@]}"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
    for n in $(seq 50 200); do
        [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { display=":$n"; break; }
    done
    # -noreset: the server would otherwise reset when the xprop check leaves, and turn away
    # openbox if it connected meanwhile.
    Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    started+=($!)
    export DISPLAY="$display"
    for _ in $(seq 100); do xprop -root >/dev/null 2>&1 && break; sleep 0.1; done
    openbox >/dev/null 2>&1 &
    started+=($!)
    for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.1; done
    # openbox names itself before its event loop runs, and drops a window shown in between: it
    # is ready once it has framed a probe window, shown again until it has.
    for _ in $(seq 30); do
        xmessage -name kestrava-display-probe -timeout 5 " " >/dev/null 2>&1 &
        probe=$!
        framed=0
        for _ in $(seq 10); do
            if xprop -name kestrava-display-probe WM_STATE 2>/dev/null | grep -q Normal; then framed=1; break; fi
            sleep 0.1
        done
        kill "$probe" 2>/dev/null || true
        wait "$probe" 2>/dev/null || true
        [ "$framed" = 1 ] && break
    done
    echo "No display: Kestrava runs in the virtual display $DISPLAY."
    echo "Screenshot: DISPLAY=$DISPLAY import -window root kestrava.png"
fi

has_alsa_device() { [ -s /proc/asound/cards ] && ! grep -q "no soundcards" /proc/asound/cards; }
jack_is_running() { JACK_NO_START_SERVER=1 jack_wait -c 2>/dev/null | grep -qx running; }
if ! jack_is_running && ! has_alsa_device; then
    export JACK_DEFAULT_SERVER="kestrava-$$"
    export JACK_NO_START_SERVER=1
    jack_log="$(mktemp)"
    temporary+=("$jack_log")
    jackd -n "$JACK_DEFAULT_SERVER" -r -d dummy -r 48000 -p 256 >"$jack_log" 2>&1 &
    jackd_pid=$!
    started+=($jackd_pid)
    # Up to 15 s, but no longer than the server lives: one that gave up says why at once.
    for _ in $(seq 150); do
        jack_is_running && break
        kill -0 "$jackd_pid" 2>/dev/null || break
        sleep 0.1
    done
    if ! jack_is_running; then
        echo "No sound device, and the private JACK server $JACK_DEFAULT_SERVER did not start. What jackd said:" >&2
        cat "$jack_log" >&2
        exit 1
    fi
    echo "No sound device: Kestrava runs on the private JACK server $JACK_DEFAULT_SERVER (dummy driver)."
fi

status=0
"$KESTRAVA_ROOT/build/bin/Kestrava" "$@" || status=$?
exit $status
