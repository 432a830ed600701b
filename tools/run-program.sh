#!/usr/bin/env bash
# Sets up a fresh machine, builds and installs only what the program needs
# (the program, its libraries and resources, and the simulators of the
# README's "Try it"; no tests, benchmarks or fuzz targets) into its own build
# folder, and starts it from its program folder in the mode its settings say
# (a fresh folder: server, settings in INI files). Without a display it runs
# headless. Ctrl+C closes it in order. Arguments go to the program.
#
#   BUILD_DIR  build folder (default build-program); the program folder is
#              $BUILD_DIR/QuorvelPlayer
#   JOBS       parallel build jobs (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/build-jobs.sh
jobs=$(build_jobs)
bash tools/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-program}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQP_BUILD_TESTS=OFF -DQP_BUILD_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX="$PWD/$BUILD_DIR/QuorvelPlayer" >/dev/null
cmake --build "$BUILD_DIR" -j "$jobs"
# The sample settings are installed only where the folder has none yet.
cmake --install "$BUILD_DIR" >/dev/null
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---no-sandbox --disable-gpu}"
fi
exe="$BUILD_DIR/QuorvelPlayer/QuorvelPlayer"
if [ ! -x "$exe" ]; then
  echo "The program was not installed into $BUILD_DIR/QuorvelPlayer." >&2
  exit 1
fi
exec "$exe" "$@"
