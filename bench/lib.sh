# Shared by the benchmark scripts (sourced): a private /tmp for the ones that
# start the program, and the verdict lines every benchmark prints last.

# The program's bridge socket, pid file and lock file are fixed paths in /tmp,
# and the daemon outlives the program: a benchmark that starts the program
# runs in a mount namespace of its own with an empty /tmp, so it never meets
# another run's program or daemon (needs unshare with the right to mount, as
# root). Without it the benchmark waits for the fixed paths' lock instead.
#   bench_private_tmp "$0" "$@"   (at the top of the script; returns in the private namespace)
bench_private_tmp() {
  [ -n "${TW_BENCH_PRIVATE_TMP:-}" ] && return 0
  local script=$1
  shift
  if unshare -m --propagation private true 2>/dev/null; then
    exec env TW_BENCH_PRIVATE_TMP=1 unshare -m --propagation private \
      bash -c 'mount -t tmpfs -o size=8g tmpfs /tmp && unset TMPDIR && exec bash "$@"' bash "$script" "$@"
  fi
  echo "⚠️ Kein eigenes /tmp möglich (unshare): warte auf /tmp/tw-fixed-paths.lock" >&2
  exec env TW_BENCH_PRIVATE_TMP=shared flock /tmp/tw-fixed-paths.lock bash "$script" "$@"
}

# One verdict line per goal: "ok" or "missed", what was measured and the goal.
#   verdict OK_EXPR TEXT     e.g. verdict "$(echo "$p95 < 30" | bc -l)" "p95 12.3 ms (Ziel < 30 ms)"
bench_missed=0
verdict() {
  if [ "$1" = 1 ]; then
    printf '%-7s %s\n' ok "$2"
  else
    printf '%-7s %s\n' missed "$2"
    bench_missed=1
  fi
}
