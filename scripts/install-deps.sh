#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# This is the only place that lists packages.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libssl-dev openssl libsodium-dev libargon2-dev
  libcurl4-openssl-dev curl libcpp-httplib-dev libsqlite3-dev
  nlohmann-json3-dev libutf8proc-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libayatana-appindicator3-dev libgtk-3-dev
  zenity xdg-utils xclip wl-clipboard libnotify-bin libglib2.0-bin
  xvfb trayer xdotool imagemagick
  procps util-linux time rclone
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
