#!/usr/bin/env bash
# Runs the tests under the sanitizers, each build in a folder of its own:
#   build-asan/  AddressSanitizer and UndefinedBehaviorSanitizer: the whole
#                suite (the fuzz targets are left out: they run under both
#                sanitizers in every test run already)
#   build-tsan/  ThreadSanitizer: the whole suite as well (the fuzz targets
#                are left out for the same reason, and their libFuzzer runs
#                are not built for ThreadSanitizer)
#   tools/run-sanitizers.sh [asan] [tsan]      (both when none is named)
#   QP_SANITIZER_JOBS=<n>  parallel build and test jobs (default: all cores)
# Every run gets a private MariaDB and, where unshare works (root), a network
# namespace of its own, as the test run does (tools/ci/run-ctest.sh), so the
# fixed ports never clash with another run or a server on the machine.
# Outside libraries' own findings are suppressed in tools/sanitizers/*.supp,
# each with its reason, by names that no stack of ours passes through; the
# leaks that Qt WebEngine's own code allocates (Chromium keeps blocks where
# the leak check does not look, and the library has no symbols to name them
# by) are told from ours by the frame that allocated them, and the threads
# its own code leaves running at exit by the frame that started them, in
# tools/sanitizers/report-findings.awk. Anything else the sanitizers report
# fails the run. AddressSanitizer's, LeakSanitizer's and ThreadSanitizer's
# reports are written to files, one per process, so that those of the
# programs and simulators the tests start count too, not only the test
# executables' own; they are printed after the tests. UndefinedBehaviorSanitizer's
# runtime beside AddressSanitizer's takes no log_path (GCC 12):
# tools/sanitizers/asan_start_hook.c, linked into every program of that
# build, gives it one, so its reports are files as well (a report also ends
# its process: halt_on_error), and runs the leak check at exit without
# changing the exit status (the sorting above decides). The test
# sanitizer_probe_test starts a program with one deliberate fault of each
# kind and checks that its report arrives; those reports are shown as
# expected in the summary and do not count.
# The script ends non-zero when a test failed or any process reported; each
# run's output is kept in <build folder>/sanitizer-tests.log.
set -euo pipefail

# (Called where set -e does not hold: each step's failure is returned.)
build() {
  local dir=$1 flags=$2 exeflags=$2
  mkdir -p "$dir"
  if [ "$dir" = build-asan ]; then
    cc -c -O1 -fPIC tools/sanitizers/asan_start_hook.c -o "$root/$dir/asan_start_hook.o" || return 1
    exeflags="$flags $root/$dir/asan_start_hook.o"
  fi
  # The instrumented tests run several times slower: their time-outs too.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQP_BUILD_FUZZ=OFF \
    -DQP_TEST_TIMEOUT_SCALE=3 -DCMAKE_INSTALL_PREFIX="$root/$dir/QuorvelPlayer" \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$exeflags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" >/dev/null &&
    cmake --build "$dir" -j "$jobs" &&
    cmake --install "$dir" >/dev/null
}

# ctest in dir with the given arguments, isolated as described above.
run_tests() {
  local dir=$1
  shift
  bash "$root/tools/ci/run-ctest.sh" "$dir" --timeout 1200 "$@"
}

# Prints the report files of a run; false when one holds a finding
# (tools/sanitizers/report-findings.awk says which count).
check_reports() {
  local reports=$1 files=()
  shopt -s nullglob
  files=("$reports"/*)
  shopt -u nullglob
  [ ${#files[@]} -eq 0 ] && return 0
  awk -v expected=QpSanitizerProbe -f "$root/tools/sanitizers/report-findings.awk" "${files[@]}"
}

# One run: build, tests, reports; false when anything failed.
run() {
  local name=$1 dir=$2 flags=$3 title=$4
  shift 4
  if ! build "$dir" "$flags"; then
    echo "== $title: the build failed"
    return 1
  fi
  local reports=$root/$dir/sanitizer-reports log=$dir/sanitizer-tests.log ok=0
  rm -rf "$reports"
  mkdir -p "$reports"
  case $name in
  asan)
    # Chromium inside Qt WebEngine frees objects through a base of another
    # size (sized delete); ASan cannot scope this check to one library.
    # GCC 12's __tls_get_addr interceptor can take a dynamic TLS block of a
    # loaded library for one with an old glibc header and hand the leak
    # check a bogus range, which crashes its tracer at exit now and then.
    # The leak check at exit is the start hook's, which reports only.
    export ASAN_OPTIONS="detect_leaks=1:leak_check_at_exit=0:detect_stack_use_after_return=0:new_delete_type_mismatch=0:intercept_tls_get_addr=0:log_path=$reports/report:log_exe_name=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/tools/sanitizers/ubsan.supp"
    export QP_UBSAN_LOG_PATH=$reports/ubsan QP_LEAK_CHECK_AT_EXIT=1
    export LSAN_OPTIONS="suppressions=$root/tools/sanitizers/lsan.supp:print_suppressions=0"
    ;;
  tsan)
    # Qt's and the other outside libraries' own locking is not instrumented.
    # A report changes no exit status (exitcode=0): the sorting decides, as
    # for the leak check above. Otherwise the threads Qt WebEngine leaves at
    # exit would fail every program that loads the map page, and every test
    # that checks how such a program ended.
    export TSAN_OPTIONS="ignore_noninstrumented_modules=1 second_deadlock_stack=1 exitcode=0 suppressions=$root/tools/sanitizers/tsan.supp log_path=$reports/report log_exe_name=1"
    ;;
  esac
  echo "== $title"
  run_tests "$dir" -j "$jobs" "$@" 2>&1 | tee "$log" || true
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS QP_UBSAN_LOG_PATH QP_LEAK_CHECK_AT_EXIT
  grep -q "100% tests passed" "$log" || ok=1
  echo "== $title: reports of the sanitizers" | tee -a "$log"
  if ! check_reports "$reports" 2>&1 | tee -a "$log"; then
    ok=1
  fi
  if [ $ok -eq 0 ]; then
    echo "== $title: clean" | tee -a "$log"
  else
    echo "== $title: NOT clean (see $log)" | tee -a "$log"
  fi
  return $ok
}

main() {
  cd "$(dirname "$0")/.."
  root=$PWD
  jobs=${QP_SANITIZER_JOBS:-$(nproc)}
  local runs=("$@") r status=0
  [ ${#runs[@]} -eq 0 ] && runs=(asan tsan)
  for r in "${runs[@]}"; do
    case $r in
    asan | tsan) ;;
    *)
      echo "unknown run $r (asan or tsan)" >&2
      exit 2
      ;;
    esac
  done
  for r in "${runs[@]}"; do
    case $r in
    asan)
      run asan build-asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
        "AddressSanitizer and UndefinedBehaviorSanitizer: the whole suite" || status=1
      ;;
    tsan)
      run tsan build-tsan "-fsanitize=thread -fno-omit-frame-pointer" \
        "ThreadSanitizer: the whole suite" || status=1
      ;;
    esac
  done
  return $status
}

# The whole file is read before anything runs: a checkout or rebase while a
# run is going (builds take long) cannot change the commands under it.
main "$@"
exit $?
