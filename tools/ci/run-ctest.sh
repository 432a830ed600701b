#!/usr/bin/env bash
# Runs CTest in a build folder with the services the tests need (a private
# MariaDB on loopback, tools/ci/mariadb.sh). Where unshare works (as root,
# which CI is) everything runs in a network namespace of its own with only
# its own loopback: the tests' fixed ports (1200-1204, 2000, 2200-2230 and
# MariaDB's 13306) can then neither meet a server running on the machine nor
# take its ports. Without it the tests share the machine's loopback, and
# those ports must be free.
#   tools/ci/run-ctest.sh <build folder> [ctest arguments...]
set -euo pipefail
if [ "${QP_TEST_NETNS:-}" != inside ]; then
  if unshare -n true 2>/dev/null; then
    QP_TEST_NETNS=inside exec unshare -n bash "$0" "$@"
  fi
  echo "(no network namespace of its own (unshare needs root): the tests run on the machine's loopback;" \
    "ports 1200-1204, 2000, 2200-2230 and 13306 must be free)" >&2
else
  unset QP_TEST_NETNS
  ip link set lo up
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$1
shift
cd "$root"
source tools/ci/mariadb.sh
case $dir in
/*) qp_mariadb_start "$dir/mariadb" ;;
*) qp_mariadb_start "$root/$dir/mariadb" ;;
esac
trap qp_mariadb_stop EXIT
export QT_QPA_PLATFORM=offscreen
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu"
cd "$dir"
ctest --output-on-failure "$@"
