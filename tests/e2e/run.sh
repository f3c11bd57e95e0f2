#!/usr/bin/env bash
# Runs the end-to-end suite: a private Xvfb display and session bus, then
# suite.py, which starts the program through WebKitWebDriver.
#   tests/e2e/run.sh path/to/tallowick
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "$1")
suite=${2:-suite.py}

# The program's warm start may leave a bridge daemon behind (it outlives the
# program by design): stop the one this run started, by its pid.
bridge_pid() {
  local p
  p=$(tr -dc 0-9 2>/dev/null < /tmp/claude-bridge.pid) || return 0
  [ -n "$p" ] && grep -q claude-bridge.js "/proc/$p/cmdline" 2>/dev/null && echo "$p"
  return 0
}
bridge_before=$(bridge_pid)
stop_new_bridge() {
  local p
  p=$(bridge_pid)
  [ -n "$p" ] && [ "$p" != "$bridge_before" ] && kill "$p" 2>/dev/null
  return 0
}

fdfile=$(mktemp)
Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp 4>"$fdfile" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -f "$fdfile"; stop_new_bridge' EXIT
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
