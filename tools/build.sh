#!/usr/bin/env bash
# Configures and builds the project into build/ and installs the program
# folder into build/QuorvelPlayer. JOBS=<n> sets the parallel build jobs
# (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/build-jobs.sh
BUILD_DIR=${BUILD_DIR:-build}
jobs=$(build_jobs)
# Warnings are errors here: this is the build CI runs.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQP_WERROR=ON \
  -DCMAKE_INSTALL_PREFIX="$PWD/$BUILD_DIR/QuorvelPlayer" "$@"
cmake --build "$BUILD_DIR" -j "$jobs"
cmake --install "$BUILD_DIR" >/dev/null
