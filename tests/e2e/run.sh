#!/usr/bin/env bash
# Runs the end-to-end suite: a private Xvfb display and session bus, then
# suite.py, which starts the program through WebKitWebDriver.
#   tests/e2e/run.sh path/to/tallowick
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "$1")
suite=${2:-suite.py}

# The run's own runtime folder: the programs it starts keep their bridge
# socket, pid file and lock file there, apart from every other run.
XDG_RUNTIME_DIR=$(mktemp -d /tmp/tw-run-XXXXXX)
export XDG_RUNTIME_DIR
# The program's warm start may leave a bridge daemon behind (it outlives the
# program by design): stop the one of this run's folder, by its pid.
stop_bridge() {
  local p
  p=$(tr -dc 0-9 2>/dev/null < "$XDG_RUNTIME_DIR/tallowick/claude-bridge.pid") || return 0
  [ -n "$p" ] && grep -q claude-bridge.js "/proc/$p/cmdline" 2>/dev/null && kill "$p" 2>/dev/null
  return 0
}

fdfile=$(mktemp)
Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp 4>"$fdfile" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -f "$fdfile"; stop_bridge; rm -rf "$XDG_RUNTIME_DIR"' EXIT
for _ in $(seq 100); do
  [ -s "$fdfile" ] && break
  sleep 0.1
done
[ -s "$fdfile" ] || { echo "Xvfb ist nicht gestartet" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$fdfile")"
unset WAYLAND_DISPLAY
# No accessibility bus: nothing here reads it.
export NO_AT_BRIDGE=1
dbus-run-session -- /usr/bin/python3 -u "$here/$suite" "$binary"
