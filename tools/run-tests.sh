#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the whole test suite
# with the services it needs (tools/ci/run-ctest.sh: a private MariaDB on
# loopback, and as root a network namespace of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
BUILD_DIR=${BUILD_DIR:-build}
exec bash tools/ci/run-ctest.sh "$BUILD_DIR" -j "$(nproc)" --timeout 600
