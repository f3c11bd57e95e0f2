#!/usr/bin/env bash
# The headless runner on the program's own bridge paths (the socket and pid
# file in the user's runtime folder, here the test's XDG_RUNTIME_DIR), with the
# stand-in bridge installed where the script search finds it: beside a copy of
# hostcall.
set -uo pipefail
build=$1 src=$2
work=$(mktemp -d /tmp/twh-XXXXXX)
export XDG_RUNTIME_DIR=$work/xdg
run=$XDG_RUNTIME_DIR/tallowick
sock=$run/claude-bridge.sock pidf=$run/claude-bridge.pid

alive() { [ -n "${1:-}" ] && [ -d "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
sleeper=
cleanup() {
  [ -f "$pidf" ] && pid=$(tr -dc 0-9 < "$pidf") && grep -q claude-bridge.js "/proc/$pid/cmdline" 2>/dev/null && kill -9 "$pid"
  [ -n "$sleeper" ] && kill -9 "$sleeper" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/scripts" "$work/home" "$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
cp "$build/hostcall-test" "$work/bin/hostcall"  # the test twin also searches the working directory
export HOME=$work/home XDG_DATA_HOME=$work/data
hc() { (cd "$work/run" && "$work/bin/hostcall" "$@" 2>&1); }
fail() { echo "FAIL: $*"; exit 1; }

# 1. No daemon.
out=$(hc get_bridge_status '{}')
grep -qxF 'OK {"connected":false,"mode":"disconnected","daemon_pid":null,"socket_path":"'"$sock"'"}' <<<"$out" || fail "status: $out"

# 3. Nothing beside the program: the search goes on to the project's own
# bridge (the list as a whole and the release program's skipping of the
# working directory are checked in BridgeScript.CandidatesInOrder).
stop_started() {
  local p
  p=$(tr -dc 0-9 < "$pidf" 2>/dev/null) && grep -q claude-bridge.js "/proc/$p/cmdline" 2>/dev/null && kill "$p"
  for _ in $(seq 50); do [ -e "$sock" ] || break; sleep 0.1; done
  rm -f "$sock" "$pidf"
}
cp "$build/hostcall" "$work/bin/hostcall-release"
for prog in hostcall hostcall-release; do
  out=$(cd "$work/run" && "$work/bin/$prog" set_model '{"model":"opus"}' 2>&1)
  grep -qF "🔌 Starte Bridge-Daemon: $src/src/../scripts/claude-bridge.js --socket $sock" <<<"$out" || fail "$prog search: $out"
  stop_started
done
[ "$(stat -c %a "$run")" = 700 ] || fail "the runtime folder is open to others: $(stat -c %a "$run")"

# 2. The stand-in found by the search: the line it receives, then reuse.
cp "$src/tests/fixtures/fake-bridge.js" "$work/scripts/claude-bridge.js"
out=$(hc set_model '{"model":"opus"}')
grep -qxF 'OK "opus"' <<<"$out" || fail "set_model: $out"
first=$(tr -dc 0-9 < "$pidf")
[ "$(head -n1 "$work/scripts/received.log")" = '{"command":"set-model","id":"req-1","model":"opus"}' ] || fail "received: $(cat "$work/scripts/received.log")"
out=$(hc --events --wait 300 set_model '{"model":"sonnet"}')
grep -qF "🔌 Existierender Bridge-Daemon gefunden (PID: $first)" <<<"$out" || fail "reuse: $out"
grep -qxF 'EVENT bridge-ready null' <<<"$out" || fail "ready event: $out"
[ "$(tr -dc 0-9 < "$pidf")" = "$first" ] || fail "pid changed"

# 7. add_mcp_server writes the file 0600; stop ends the daemon.
out=$(hc add_mcp_server '{"name":"fs","command":"npx","args":["-y"],"env":{}}')
grep -qxF "OK \"MCP-Server 'fs' hinzugefügt\"" <<<"$out" || fail "add: $out"
[ "$(stat -c %a "$HOME/.claude.json")" = 600 ] || fail "mode"
out=$(hc stop_bridge_daemon '{}')
grep -qxF "OK \"Daemon PID $first gestoppt\"" <<<"$out" || fail "stop: $out"
for _ in $(seq 50); do alive "$first" || break; sleep 0.1; done
alive "$first" && fail "daemon still running"

# A pid file naming another program is never signalled.
sleep 30 & sleeper=$!
echo "$sleeper" > "$pidf"
out=$(hc stop_bridge_daemon '{}')
grep -qxF 'ERR Kein aktiver Daemon gefunden' <<<"$out" || fail "foreign pid: $out"
alive "$sleeper" || fail "foreign process was signalled"
echo "PASS"
