#!/usr/bin/env bash
# Runs the end-to-end suite: a private Xvfb display and session bus, then
# suite.py, which starts the program through WebKitWebDriver.
#   tests/e2e/run.sh path/to/tallowick
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "$1")
suite=${2:-suite.py}

fdfile=$(mktemp)
Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp 4>"$fdfile" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -f "$fdfile"' EXIT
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
