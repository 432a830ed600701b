#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
PKGS=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-multimedia-dev libqt6opengl6-dev
  # the OpenGL display test runs on its own Xvfb with Mesa's software OpenGL
  xvfb libgl1-mesa-dri
  qt6-svg-dev adwaita-icon-theme
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
  libssl-dev openssl libcurl4-openssl-dev
  # JSON of the push services' bodies and answers; HTTP/2 of their test fakes
  nlohmann-json3-dev libnghttp2-dev
  libboost-dev libboost-thread-dev libboost-system-dev
  unixodbc unixodbc-dev odbc-mariadb mariadb-server mariadb-client
  libfreetype-dev libfontconfig-dev fonts-liberation2 fonts-dejavu-core fonts-wqy-microhei
  libpulse-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang
  iproute2 procps
  # window tests list the windows of their X display with xwininfo
  x11-utils
  # dialog tests run a window manager on their X display and click and type
  # with the X server's mouse and keyboard
  openbox xdotool
)
# The map pages' libraries come from the npm registry (npm ci at build time).
if ! command -v npm >/dev/null 2>&1; then PKGS+=(nodejs npm); fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
