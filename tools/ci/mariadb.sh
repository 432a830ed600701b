# Sourced by tools/run-tests.sh: a private MariaDB server for the tests, with
# its own data folder, listening on loopback only. Exports QP_TEST_DB_* for
# the tests (host, port, user, password, ODBC driver path). Apart from where
# it keeps its files and listens and that it looks no client names up, the
# server runs at its default settings, as a user's would: an option that
# changes how it compares table names or treats data would hide faults from
# the tests.

qp_mariadb_start() {
  local dir="$1"
  export QP_TEST_DB_HOST=127.0.0.1
  export QP_TEST_DB_PORT=${QP_TEST_DB_PORT:-13306}
  export QP_TEST_DB_USER=quorvel
  export QP_TEST_DB_PASSWORD=quorvel-test
  local drv
  drv=$(ls /usr/lib/*/odbc/libmaodbc.so 2>/dev/null | head -n1 || true)
  export QP_TEST_ODBC_DRIVER="$drv"
  QP_MARIADB_DIR="$dir"
  local mysqld
  mysqld=$(command -v mariadbd || command -v mysqld || echo /usr/sbin/mariadbd)
  rm -rf "$dir"
  mkdir -p "$dir/data"
  mariadb-install-db --no-defaults --datadir="$dir/data" --user="$(id -un)" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1
  "$mysqld" --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" \
    --port="$QP_TEST_DB_PORT" --bind-address=127.0.0.1 --user="$(id -un)" \
    --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
    --skip-name-resolve >/dev/null 2>&1 &
  local server=$!
  # A busy machine may take long to start it: wait up to two minutes, and
  # say so when it never answered or ended (a port in use, say).
  local i up=0
  for i in $(seq 1 240); do
    if mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot -e "select 1" >/dev/null 2>&1; then up=1; break; fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.5
  done
  if [ "$up" != 1 ]; then
    echo "MariaDB for tests did not start (see $dir/error.log):" >&2
    tail -n 5 "$dir/error.log" >&2
    return 1
  fi
  if ! mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot <<SQL
CREATE USER IF NOT EXISTS '$QP_TEST_DB_USER'@'127.0.0.1' IDENTIFIED BY '$QP_TEST_DB_PASSWORD';
CREATE USER IF NOT EXISTS '$QP_TEST_DB_USER'@'localhost' IDENTIFIED BY '$QP_TEST_DB_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$QP_TEST_DB_USER'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$QP_TEST_DB_USER'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
  then
    echo "MariaDB for tests: the test account could not be made (see $dir/error.log)" >&2
    return 1
  fi
  export QP_TEST_DB_SOCKET="$dir/mysqld.sock"
  echo "MariaDB for tests on 127.0.0.1:$QP_TEST_DB_PORT"
}

qp_mariadb_stop() {
  if [ -n "${QP_MARIADB_DIR:-}" ] && [ -f "$QP_MARIADB_DIR/mysqld.pid" ]; then
    kill "$(cat "$QP_MARIADB_DIR/mysqld.pid")" 2>/dev/null || true
    sleep 1
  fi
}
