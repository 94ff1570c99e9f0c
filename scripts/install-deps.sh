#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Quick when everything is present: apt is only touched for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  qt6-base-dev libgl-dev
  libssh-dev libsecret-1-dev libsodium-dev nettle-dev nlohmann-json3-dev libsqlite3-dev
  libavcodec-dev libavutil-dev libswscale-dev libfmt-dev zlib1g-dev libturbojpeg0-dev libnice-dev
  libx11-dev libxext-dev libxtst-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-dejavu-core
  clang libclang-rt-14-dev lld
  openssh-server openssh-client
  desktop-file-utils appstream librsvg2-bin hicolor-icon-theme man-db
  tigervnc-standalone-server tigervnc-tools x11vnc xvfb xauth xdotool x11-xserver-utils x11-utils xclip
  dbus-bin dbus-daemon gnome-keyring libsecret-tools at-spi2-core python3-pyatspi
  libvterm-dev libvncserver-dev socat
  coturn iptables iproute2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: missing packages and not root; run as root or install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
