# Sourced by the build scripts: the number of parallel build jobs, from
# JOBS=<n> (a positive whole number) or else every core of the machine.
build_jobs() {
  local jobs=${JOBS:-}
  if [ -z "$jobs" ]; then
    nproc
  elif [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "$jobs"
  else
    echo "JOBS must be a positive whole number, not '$jobs'." >&2
    return 1
  fi
}
