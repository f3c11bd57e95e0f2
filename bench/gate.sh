#!/usr/bin/env bash
# The guard rails' gate before every agent tool call: how long a call waits
# for the program's answer, from the bridge's pre-tool hook (the real bridge
# on a scripted query) through the program's decision (headless, its real
# dispatcher and store) back to the hook. Each call is a safe Bash command,
# decided without the user.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
src=$PWD
calls=${GATE_CALLS:-500}
work=$(mktemp -d /tmp/twgate-XXXXXX)
export XDG_RUNTIME_DIR=$work/xdg HOME=$work/home XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$work/bin" "$work/scripts" "$HOME" "$work/run" "$work/proj"
stop() {
  local p
  p=$(tr -dc 0-9 2>/dev/null <"$XDG_RUNTIME_DIR/tallowick/claude-bridge.pid") || true
  [ -n "${p:-}" ] && grep -q claude-bridge.js "/proc/$p/cmdline" 2>/dev/null && kill "$p"
  rm -rf "$work"
}
trap stop EXIT
cp "$build/hostcall-test" "$work/bin/hostcall"
echo "import '$src/scripts/test/scripted-bridge.mjs';" > "$work/scripts/claude-bridge.js"
export TW_SCRIPT=$work/script.json TW_GATE_LOG=$work/gate.log CLAUDE_MYSQL_HOST=127.0.0.1
echo "[[{\"init\": \"claude-x\"}, {\"bash\": {\"command\": \"ls -la\", \"times\": $calls}}, {\"result\": [0, 1, 1]}]]" > "$TW_SCRIPT"
(cd "$work/run" && "$work/bin/hostcall" create_session "{\"title\":\"G\",\"workingDir\":\"$work/proj\"}" >/dev/null 2>&1)
(cd "$work/run" && "$work/bin/hostcall" --wait 500 send_message '{"message":"los"}' >/dev/null 2>&1) &
for _ in $(seq 600); do [ -s "$TW_GATE_LOG" ] && break; sleep 0.1; done
wait
[ -s "$TW_GATE_LOG" ] || { echo "missed  gate: nicht gemessen (keine Antwort des Programms)"; exit 1; }
python3 - "$TW_GATE_LOG" "$calls" <<'PY'
import json, sys
got = json.loads(open(sys.argv[1]).readline())
waits, allowed = sorted(got["waits"]), got["allowed"]
n = len(waits)
p50, p95, top = waits[n // 2], waits[min(n - 1, int(n * 0.95))], waits[-1]
print(f"gate: {n} Aufrufe, Warten auf die Entscheidung p50 {p50:.2f} ms, p95 {p95:.2f} ms, längstes {top:.2f} ms")
checks = [(allowed == n, f"{allowed} von {n} sicheren Aufrufen erlaubt (Ziel: alle)"),
          (p95 < 5, f"p95 Warten auf die Entscheidung {p95:.2f} ms (Ziel < 5 ms)")]
for ok, text in checks:
    print(f"{'ok' if ok else 'missed':<7} gate: {text}")
sys.exit(0 if all(ok for ok, _ in checks) else 1)
PY
