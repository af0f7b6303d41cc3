#!/usr/bin/env bash
# Installs exactly the Debian packages that building and testing Sorvani needs,
# and only when one of them is missing. As root it installs; otherwise it prints
# the command to run.
set -euo pipefail

packages=(
    # build
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev libvulkan-dev
    libxcb1-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-shape0-dev libxcb-keysyms1-dev
    libxcb-xkb-dev libxcb-image0-dev libxcb-icccm4-dev
    # screen damage: a capture waits until the screen shows what our hidden windows covered
    libxcb-damage0-dev
    libxkbcommon-dev libxkbcommon-x11-dev
    # the native pin display: composition, presentation and shared-memory uploads
    libxcb-present-dev libxcb-render0-dev libxcb-shm0-dev
    # running the tests: a headless X server, a window manager and X clients
    xvfb xauth openbox xdotool xclip x11-utils x11-xserver-utils
    # a compositing manager for translucent windows, an XEmbed tray host for the tray icon
    xcompmgr trayer
    # fonts the renderer and the interface expect
    fonts-dejavu-core fonts-wqy-microhei
    # the updater: TLS for its transfers and the test certificates; clang and its libFuzzer
    # runtime for scripts/fuzz.sh
    openssl libssl-dev clang libclang-rt-14-dev
)

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

command=(apt-get install -y --no-install-recommends "${missing[@]}")
if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages. Run as root:" >&2
    echo "  apt-get update && ${command[*]}" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
"${command[@]}"
