#!/usr/bin/env bash
# The build scripts build with JOBS=<n> parallel jobs when it is set, with
# every core when it is not, and refuse a JOBS that is no positive number
# before anything is built. cmake is replaced by a stand-in on PATH that
# notes its arguments, so that nothing is really configured or built.
set -uo pipefail
src="$1"
work=$(mktemp -d "${TMPDIR:-/tmp}/qp-build-jobs-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cat >"$work/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$CMAKE_CALLS"
STUB
chmod +x "$work/bin/cmake"
export PATH="$work/bin:$PATH" CMAKE_CALLS="$work/calls"
fail=0
check() {  # script, JOBS value ("-" for unset), wanted -j value ("" when refused)
  local script=$1 jobs=$2 want=$3 rc
  rm -f "$CMAKE_CALLS"
  if [ "$jobs" = - ]; then
    (unset JOBS; BUILD_DIR="$work/build" bash "$src/tools/$script") >"$work/out" 2>&1
  else
    JOBS="$jobs" BUILD_DIR="$work/build" bash "$src/tools/$script" >"$work/out" 2>&1
  fi
  rc=$?
  local built
  built=$(grep -o -- '--build .* -j [0-9]*' "$CMAKE_CALLS" 2>/dev/null | grep -o '[0-9]*$')
  if [ -z "$want" ]; then
    if [ $rc -eq 0 ] || [ -n "$built" ] || ! grep -q "JOBS must be a positive whole number" "$work/out"; then
      echo "FAIL $script JOBS=$jobs: not refused (rc $rc, built with '$built')"; cat "$work/out"; fail=1
    fi
  elif [ "$built" != "$want" ]; then
    echo "FAIL $script JOBS=$jobs: built with -j '$built', wanted $want"; cat "$work/out"; fail=1
  fi
}
for script in run-program.sh build.sh; do
  check "$script" 2 2
  check "$script" - "$(nproc)"
  check "$script" 0 ""
  check "$script" two ""
done
[ $fail -eq 0 ] && echo "build jobs honoured"
exit $fail
