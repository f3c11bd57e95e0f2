# shellcheck shell=bash
# Shared by the benchmark scripts that start the program (sourced): a private
# /tmp, and a private display and session bus.

# The program's bridge socket, pid file and lock file are fixed paths in /tmp,
# and the daemon outlives the program: a benchmark that starts the program
# runs in a mount namespace of its own with an empty /tmp, so it never meets
# another run's program or daemon (needs unshare with the right to mount, as
# root). Without it the benchmark waits for the fixed paths' lock instead.
#   bench_private_tmp /absolute/path/of/the/script "$@"   (before anything else; goes on in the namespace)
bench_private_tmp() {
  if [ "${TW_BENCH_PRIVATE_TMP:-}" = shared ]; then
    # Without a /tmp of its own the benchmark would meet (and stop) another
    # program's bridge daemon: it does not run then.
    local pid
    pid=$(tr -dc 0-9 </tmp/claude-bridge.pid 2>/dev/null || true)
    if [ -n "$pid" ] && grep -q claude-bridge.js "/proc/$pid/cmdline" 2>/dev/null; then
      echo "❌ Benchmark nicht gestartet: ein Bridge-Daemon läuft schon (PID $pid) und /tmp ist nicht privat" >&2
      exit 1
    fi
    return 0
  fi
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

# A private Xvfb display and session bus, and a runtime folder of their own,
# for a benchmark that shows windows; stopped by pid when the script exits.
# Leaves the folder in $bench_tmp.
bench_display() {
  bench_tmp=$(mktemp -d)
  Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp 4>"$bench_tmp/display" >/dev/null 2>&1 &
  bench_xvfb=$!
  bench_bus=
  trap bench_display_stop EXIT
  for _ in $(seq 100); do [ -s "$bench_tmp/display" ] && break; sleep 0.1; done
  [ -s "$bench_tmp/display" ] || { echo "❌ Xvfb ist nicht gestartet" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$bench_tmp/display")"
  unset WAYLAND_DISPLAY
  export NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
  export XDG_RUNTIME_DIR="$bench_tmp/runtime"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  dbus-daemon --session --fork --address="unix:path=$XDG_RUNTIME_DIR/bus" --print-pid=3 3>"$bench_tmp/bus.pid" >/dev/null
  bench_bus=$(cat "$bench_tmp/bus.pid")
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
}
bench_display_stop() {
  [ -n "${bench_bus:-}" ] && kill "$bench_bus" 2>/dev/null
  kill "$bench_xvfb" 2>/dev/null || true
  wait "$bench_xvfb" 2>/dev/null || true
  rm -rf "$bench_tmp"
}
