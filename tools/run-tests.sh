#!/usr/bin/env bash
# Sets up a fresh machine, builds everything, starts the services the tests
# need (a private MariaDB on loopback) and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
BUILD_DIR=${BUILD_DIR:-build}
source tools/ci/mariadb.sh
qp_mariadb_start "$PWD/$BUILD_DIR/mariadb"
trap qp_mariadb_stop EXIT
export QT_QPA_PLATFORM=offscreen
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 600
