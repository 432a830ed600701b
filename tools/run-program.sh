#!/usr/bin/env bash
# Sets up a fresh machine, builds the program and runs it from its program
# folder in the default mode (server, settings in INI files). Without a
# display it runs headless.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
BUILD_DIR=${BUILD_DIR:-build}
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---no-sandbox --disable-gpu}"
fi
exe="$BUILD_DIR/QuorvelPlayer/QuorvelPlayer"
if [ ! -x "$exe" ]; then
  echo "The program was not installed into $BUILD_DIR/QuorvelPlayer." >&2
  exit 1
fi
exec "$exe" "$@"
