#!/usr/bin/env bash
# Whole turns through the headless runner and the real bridge program on the
# program's own bridge paths (in the test's runtime folder): first on a
# scripted query (events, the checkpoint with the true content before the
# edit, costs across a reused query and a daemon restart), then on the real
# agent SDK without credentials.
set -uo pipefail
build=$1 src=$2
work=$(mktemp -d /tmp/tws-XXXXXX)
export XDG_RUNTIME_DIR=$work/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"
pidf=$XDG_RUNTIME_DIR/tallowick/claude-bridge.pid

alive() { [ -n "${1:-}" ] && [ -d "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
daemon() { local p; p=$(tr -dc 0-9 < "$pidf" 2>/dev/null) && grep -q claude-bridge.js "/proc/$p/cmdline" 2>/dev/null && echo "$p"; }
stop_daemon() {
  local p
  p=$(daemon) && kill "$p" && for _ in $(seq 50); do alive "$p" || break; sleep 0.1; done
  return 0
}
cleanup() {
  stop_daemon
  p=$(daemon) && kill -9 "$p"
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/scripts" "$work/home" "$work/run" "$work/proj"
cp "$build/hostcall-test" "$work/bin/hostcall"
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state
export CLAUDE_MYSQL_HOST=127.0.0.1 TW_OPTIONS_LOG=$work/options.log TW_SCRIPT=$work/script.json
hc() { (cd "$work/run" && "$work/bin/hostcall" "$@" 2>&1); }
fail() { echo "FAIL: $*"; exit 1; }
events() { grep '^EVENT ' <<<"$1" | awk '{print $2}' | grep -vxE 'bridge-ready|monitor' | paste -sd' '; }

# The real bridge program, its query scripted.
echo "import '$src/scripts/test/scripted-bridge.mjs';" > "$work/scripts/claude-bridge.js"
file=$work/proj/main.py
printf "print('alt')\n" > "$file"
cat > "$work/script.json" <<JSON
[[{"init": "claude-x"}, {"delta": "Ich "}, {"delta": "ändere."}, {"edit": {"file": "$file", "content": "print('neu')\\n"}}, {"result": [0.1, 10, 5]}],
 [{"delta": "Noch"}, {"result": [0.25, 30, 9]}]]
JSON
out=$(hc create_session "{\"title\":\"T\",\"workingDir\":\"$work/proj\"}" set_permission_mode '{"mode":"bypassPermissions"}')
grep -q '^OK "bypassPermissions"' <<<"$out" || fail "setup: $out"
out=$(hc --events --wait 3000 send_message '{"message":"Bitte ändern"}')
grep -qxF 'OK "Nachricht gesendet. Antwort folgt über Events."' <<<"$out" || fail "send: $out"
[ "$(events "$out")" = "agent-started claude-text claude-text tool-start guard-check checkpoint-before file-change tool-end claude-result agent-stopped all-stopped" ] \
  || fail "events: $(events "$out") in $out"
grep -qF "\"contentBefore\":\"print('alt')\\n\"" <<<"$out" || fail "before content: $out"
grep -qF '"cost":0.1,' <<<"$out" || fail "first cost: $out"
[ "$(cat "$file")" = "print('neu')" ] || fail "edit"

out=$(hc --events --wait 2000 send_message '{"message":"weiter"}')
grep -qF 'EVENT claude-result {"cost":0.15' <<<"$out" || fail "second cost: $out"
[ "$(wc -l < "$TW_OPTIONS_LOG")" = 1 ] || fail "the second turn started another query: $(cat "$TW_OPTIONS_LOG")"

# A restarted daemon resumes the agent session; its query reports the whole transcript.
stop_daemon
echo '[[{"delta": "Wieder da"}, {"result": [0.5, 40, 12]}]]' > "$work/script.json"
# A fresh daemon learns the stored permission mode when it is ready.
out=$(hc --events --wait 2000 send_message '{"message":"nach dem Neustart"}')
grep -qF '🔐 Restore Permission-Modus: bypassPermissions' <<<"$out" || fail "mode restore: $out"
grep -qF 'EVENT claude-result {"cost":0.25' <<<"$out" || fail "resumed cost: $out"
grep -qF '"tokens":{"input":10,"output":3}' <<<"$out" || fail "resumed tokens: $out"
tail -n1 "$TW_OPTIONS_LOG" | grep -qF "{\"resume\":\"sess-1\",\"permissionMode\":\"acceptEdits\",\"cwd\":\"$work/proj\"}" \
  || fail "resume: $(cat "$TW_OPTIONS_LOG")"
grep -q bypassPermissions "$TW_OPTIONS_LOG" && fail "bypassPermissions reached the SDK"
out=$(hc get_session '{"id":"'"$(hc get_setting '{"key":"active_session_id"}' | sed -n 's/^OK "\(.*\)"$/\1/p')"'"}')
grep -qF '"cost_usd":0.5' <<<"$out" || fail "session cost: $out"
stop_daemon

# The real SDK without credentials: a failed result naming the login command, then all-stopped.
if [ ! -d "$src/scripts/node_modules/@anthropic-ai/claude-agent-sdk" ]; then
  echo "PASS (scripted); SKIP real SDK: scripts/node_modules missing (tools/install-deps.sh)"
  exit 0
fi
rm "$work/scripts/claude-bridge.js"
export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 HOME=$work/home2
mkdir -p "$HOME"
unset ANTHROPIC_API_KEY CLAUDE_CODE_OAUTH_TOKEN
start=$(date +%s)
id=$(hc create_session '{"title":"Neu"}' | sed -n 's/^OK {"id":"\([^"]*\)".*/\1/p')
out=$(hc --events --wait 20000 send_message '{"message":"Hallo","sessionId":"'"$id"'"}')
result=$(grep '^EVENT claude-result ' <<<"$out")
grep -qF '"text":"❌ Nicht angemeldet' <<<"$result" || fail "real SDK result: $out"
# Not logged in: an error that names the login command here, and no agent session to resume.
grep -qF '"error":true' <<<"$result" || fail "real SDK error flag: $result"
grep -qF '`make login`' <<<"$result" || fail "real SDK login text: $result"
grep -qF '"session_id"' <<<"$result" && fail "real SDK session id: $result"
grep -qF "\"sessionId\":\"$id\"" <<<"$result" || fail "real SDK session: $result"
grep -qxF 'EVENT all-stopped null' <<<"$out" || fail "real SDK all-stopped: $out"
hc get_session '{"id":"'"$id"'"}' | grep -qF '"claude_session_id":null' || fail "agent session stored: $(hc get_session '{"id":"'"$id"'"}')"
echo "PASS"
