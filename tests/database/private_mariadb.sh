#!/usr/bin/env bash
# A second, throw-away MariaDB server for the outage tests.
#   private_mariadb.sh init  DIR PORT   fresh data folder, server started, test account made
#   private_mariadb.sh start DIR PORT   start again on the existing data folder
#   private_mariadb.sh stop  DIR        stop it and wait until it has ended
# It runs at the server's default settings, as tools/ci/mariadb.sh's does.
set -u
cmd=$1 dir=$2 port=${3:-0}
here=$(cd "$(dirname "$0")" && pwd)
mysqld=$(command -v mariadbd || command -v mysqld || echo /usr/sbin/mariadbd)
case "$cmd" in
  init)
    export QP_TEST_DB_PORT=$port
    # shellcheck source=/dev/null
    source "$here/../../tools/ci/mariadb.sh"
    qp_mariadb_start "$dir" >/dev/null
    ;;
  start)
    "$mysqld" --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" \
      --port="$port" --bind-address=127.0.0.1 --user="$(id -un)" \
      --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
      --skip-name-resolve >/dev/null 2>&1 &
    server=$!
    for _ in $(seq 1 240); do
      if mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot -e "select 1" >/dev/null 2>&1; then exit 0; fi
      if ! kill -0 "$server" 2>/dev/null; then
        echo "private MariaDB ended at its start:" >&2
        tail -n 5 "$dir/error.log" >&2
        exit 1
      fi
      sleep 0.5
    done
    echo "private MariaDB did not answer within two minutes (see $dir/error.log)" >&2
    exit 1
    ;;
  stop)
    [ -f "$dir/mysqld.pid" ] || exit 0
    pid=$(cat "$dir/mysqld.pid")
    kill "$pid" 2>/dev/null || exit 0
    for _ in $(seq 1 480); do
      kill -0 "$pid" 2>/dev/null || exit 0
      sleep 0.25
    done
    exit 1
    ;;
esac
