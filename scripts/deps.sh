# Sourced by run.sh and test.sh: installs the Debian packages Kestrava needs, quietly when
# they are all there already.

KESTRAVA_BUILD_PACKAGES="build-essential cmake ninja-build pkg-config git
  juce-modules-source ableton-link-dev libjack-jackd2-dev libasound2-dev
  libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev
  libxext-dev libgl-dev libcurl4-openssl-dev libgtk-3-dev libwebkit2gtk-4.0-dev
  libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev libpulse-dev"
KESTRAVA_RUN_PACKAGES="jackd2 xvfb openbox x11-utils imagemagick fonts-dejavu-core"
KESTRAVA_TEST_PACKAGES="googletest libgtest-dev libgmock-dev libbenchmark-dev
  sox libsox-fmt-all flac zam-plugins ableton-link-utils iproute2 wmctrl gdb
  pulseaudio pulseaudio-utils clang libclang-rt-14-dev libxtst-dev xdotool
  pipewire pipewire-pulse pipewire-jack wireplumber dbus"

kestrava_install_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    # jackd2 asks about real-time priority; the default answer is fine.
    echo "jackd2 jackd/tweak_rt_limits boolean false" | $sudo debconf-set-selections 2>/dev/null || true
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# kestrava_build DIR [--target NAME]... [cmake options...]
kestrava_build() {
    local dir="$1"; shift
    local target=() options=()
    while [ $# -gt 0 ]; do
        if [ "$1" = "--target" ]; then target+=(--target "$2"); shift 2; else options+=("$1"); shift; fi
    done
    cmake -S "$KESTRAVA_ROOT" -B "$dir" -G Ninja "${options[@]}" >/dev/null
    # Ninja says "no work to do." even when quiet; an up-to-date build says nothing.
    cmake --build "$dir" "${target[@]}" -- -j"$(nproc)" --quiet | { grep --line-buffered -vx 'ninja: no work to do\.' || true; }
}
