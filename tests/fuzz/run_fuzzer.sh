#!/usr/bin/env bash
# Runs one fuzz target for a short fixed time over a fresh corpus: the seeds
# the seed writer makes plus the inputs kept in the repository for faults
# found earlier. Fails when the fuzzer reports a crash, a leak, a timeout or
# a failed check, and names the input that caused it.
#   run_fuzzer.sh <fuzzer> <seed writer> <kind> <work folder> <seconds> <kept inputs folder>
# QP_FUZZ_SECONDS overrides the time.
set -euo pipefail
fuzzer=$1 seeds=$2 kind=$3 work=$4 seconds=${QP_FUZZ_SECONDS:-$5} kept=$6

rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
# The targets' scratch folders go under the work folder and go with the
# run, whatever way the fuzzer ends (libFuzzer may leave without running
# the targets' clean-up).
export TMPDIR="$work/tmp"
trap 'rm -rf "$work/tmp"' EXIT
"$seeds" "$kind" "$work/corpus"
if [ -d "$kept" ]; then
  find "$kept" -maxdepth 1 -type f ! -name '*.md' -exec cp {} "$work/corpus/" \;
fi

# Leaks that outside libraries keep to the end (fontconfig's) are not ours.
supp=$(cd "$(dirname "$0")/../.." && pwd)/tools/sanitizers/lsan.supp
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$supp:print_suppressions=0}

# One input may take as long as a target's own waits (15 s each, some
# inputs two of them) on a busy machine before it counts as hung.
set +e
"$fuzzer" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/fuzzer.log" 2>&1
rc=$?
set -e
tail -n 40 "$work/fuzzer.log"
if [ $rc -ne 0 ]; then
  echo "fuzzer $kind failed (exit $rc); inputs that caused it:"
  ls -l "$work/artifacts"
  exit 1
fi
