# shellcheck shell=bash
# Shared by the benchmark scripts that start the program (sourced): a runtime
# folder, display and session bus of their own.

# The program keeps its bridge socket, pid file and lock file in the runtime
# folder ($XDG_RUNTIME_DIR/tallowick), and the bridge daemon outlives the
# program. Each benchmark run has a runtime folder of its own (bench_display
# makes it; tests/e2e/run.sh does the same for the window benchmarks), so it
# never meets another run's program or daemon, and it stops only the daemon
# its own folder names.

# Stops the bridge daemon named by the runtime folder given (this run's own),
# by its pid.
#   bench_stop_bridge "$bench_tmp/runtime"
bench_stop_bridge() {
  local pid
  pid=$(tr -dc 0-9 2>/dev/null <"$1/tallowick/claude-bridge.pid") || return 0
  [ -n "$pid" ] && grep -q claude-bridge.js "/proc/$pid/cmdline" 2>/dev/null && kill "$pid" 2>/dev/null
  return 0
}

# A private Xvfb display and session bus, and a runtime folder of their own,
# for a benchmark that shows windows; stopped by pid when the script exits,
# with the bridge daemon of that folder. Leaves the folder in $bench_tmp.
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
  bench_stop_bridge "$bench_tmp/runtime"
  [ -n "${bench_bus:-}" ] && kill "$bench_bus" 2>/dev/null
  kill "$bench_xvfb" 2>/dev/null || true
  wait "$bench_xvfb" 2>/dev/null || true
  rm -rf "$bench_tmp"
}
