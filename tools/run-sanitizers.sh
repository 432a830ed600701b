#!/usr/bin/env bash
# Runs the tests under the sanitizers, each build in a folder of its own:
#   build-asan/  AddressSanitizer and UndefinedBehaviorSanitizer: the whole
#                suite (the fuzz targets are left out: they run under both
#                sanitizers in every test run already)
#   build-tsan/  ThreadSanitizer: the tests of the threaded parts
#   tools/run-sanitizers.sh [asan] [tsan]      (both when none is named)
# Every run gets a private MariaDB as the test run does, and, where unshare
# works (root), a network namespace of its own, so the fixed ports never
# clash with another run. Outside libraries' own findings are suppressed in
# tools/sanitizers/ (fontconfig's and Qt WebEngine's leaks, and the vptr check
# that Qt WebEngine's copy of std::thread's state fails); anything else the sanitizers
# report ends its test with an error. The script ends non-zero when a test
# failed; each run's output is kept in <build folder>/sanitizer-tests.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${QP_SANITIZER_JOBS:-$(nproc)}
runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(asan tsan)

# The parts that run threads of their own: transport, link library, relay,
# clip server, network sources, talkback, push clients, player engine and
# sources, display, export pipeline, kernel services, fleet tables, decoders,
# the GOP ring.
threaded='^(trellan|halcyra|clip_server|relay|netsrc|sonvari|linkproto_sim|events_link|push|vistrel|display_engine|export_pipeline|platform_tests|fleet_tests|gop_decoder|gop_ring|server_fleet_short)'

build() {
  local dir=$1 flags=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQP_BUILD_FUZZ=OFF \
    -DCMAKE_INSTALL_PREFIX="$root/$dir/QuorvelPlayer" \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" >/dev/null
  cmake --build "$dir" -j "$jobs"
  cmake --install "$dir" >/dev/null
}

# ctest in dir with the given arguments, isolated as described above.
run_tests() {
  local dir=$1
  shift
  local script='
    ip link set lo up 2>/dev/null || true
    root=$1; dir=$2; shift 2
    cd "$root"
    source tools/ci/mariadb.sh
    qp_mariadb_start "$root/$dir/mariadb" >/dev/null
    trap qp_mariadb_stop EXIT
    export QT_QPA_PLATFORM=offscreen
    export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu"
    cd "$dir"
    ctest --output-on-failure --timeout 1200 "$@"'
  if unshare -n true 2>/dev/null; then
    unshare -n bash -c "$script" _ "$root" "$dir" "$@"
  else
    echo "(no network namespace: running on the shared loopback)"
    bash -c "$script" _ "$root" "$dir" "$@"
  fi
}

status=0
for run in "${runs[@]}"; do
  case $run in
  asan)
    build build-asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    # Chromium inside Qt WebEngine frees objects through a base of another
    # size (sized delete); ASan cannot scope this check to one library.
    # GCC 12's __tls_get_addr interceptor can take a dynamic TLS block of a
    # loaded library for one with an old glibc header and hand the leak
    # check a bogus range, which crashes its tracer at exit now and then.
    export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=0:new_delete_type_mismatch=0:intercept_tls_get_addr=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$root/tools/sanitizers/ubsan.supp
    export LSAN_OPTIONS=suppressions=$root/tools/sanitizers/lsan.supp:print_suppressions=0
    echo "== AddressSanitizer and UndefinedBehaviorSanitizer: the whole suite"
    run_tests build-asan -j "$jobs" 2>&1 | tee build-asan/sanitizer-tests.log || true
    grep -q "100% tests passed" build-asan/sanitizer-tests.log || status=1
    unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
    ;;
  tsan)
    build build-tsan "-fsanitize=thread -fno-omit-frame-pointer"
    # Qt's and the other outside libraries' own locking is not instrumented.
    export TSAN_OPTIONS="ignore_noninstrumented_modules=1 second_deadlock_stack=1 suppressions=$root/tools/sanitizers/tsan.supp"
    echo "== ThreadSanitizer: the threaded parts"
    run_tests build-tsan -j "$jobs" -R "$threaded" 2>&1 | tee build-tsan/sanitizer-tests.log || true
    grep -q "100% tests passed" build-tsan/sanitizer-tests.log || status=1
    unset TSAN_OPTIONS
    ;;
  *)
    echo "unknown run $run (asan or tsan)" >&2
    exit 2
    ;;
  esac
done
exit $status
