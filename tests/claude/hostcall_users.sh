#!/usr/bin/env bash
# Two users of one machine, each with the program's own bridge paths: each gets
# an agent answer from a bridge daemon of their own, in a runtime folder of
# their own, while the other's daemon keeps running. The real bridge program
# answers on a scripted query.
#   1. Two runtime folders (XDG_RUNTIME_DIR) side by side.
#   2. As root: a second, unprivileged user (an unused uid, run through
#      setpriv; no account is made) and no XDG_RUNTIME_DIR for either, on a
#      private /tmp of this test, so both fall back to /tmp/tallowick-<uid>.
#      A folder the other user made first, and a socket of the other user in
#      one's own folder, are refused with their path.
set -uo pipefail
second=
if [ "${1:-}" = --second-user ]; then
  second=1
  shift
fi
build=$1 src=$2

alive() { [ -n "${1:-}" ] && [ -d "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
daemon_in() { local p; p=$(tr -dc 0-9 < "$1/claude-bridge.pid" 2>/dev/null) && grep -q claude-bridge.js "/proc/$p/cmdline" 2>/dev/null && echo "$p"; }
fail() { echo "FAIL: $*"; exit 1; }
started=()
stop_all() {
  local p
  for p in "${started[@]}"; do alive "$p" && kill "$p"; done
  for p in "${started[@]}"; do
    for _ in $(seq 50); do alive "$p" || break; sleep 0.1; done
    alive "$p" && kill -9 "$p"
  done
  return 0
}

# A work folder others may read: the program, a bridge that runs the real
# bridge program on TW_SCRIPT, and one answer script per user.
setup_work() {
  work=$1
  mkdir -p -m 755 "$work" "$work/bin" "$work/scripts" "$work/run"
  cp "$build/hostcall-test" "$work/bin/hostcall"
  chmod 755 "$work/bin/hostcall"
  echo "import '$src/scripts/test/scripted-bridge.mjs';" > "$work/scripts/claude-bridge.js"
  for who in A B; do
    echo "[[{\"init\": \"claude-x\"}, {\"delta\": \"Antwort für $who\"}, {\"result\": [0.1, 10, 5]}]]" > "$work/$who.json"
  done
  chmod 644 "$work"/*.json "$work/scripts/claude-bridge.js"
}

# send WHO RUNNER…: one message through hostcall as that user's program run;
# RUNNER ends in `env` and its assignments. Checks the answer reached it.
send() {
  local who=$1
  shift
  out=$(cd "$work/run" && "$@" TW_SCRIPT="$work/$who.json" CLAUDE_MYSQL_HOST=127.0.0.1 \
    "$work/bin/hostcall" --events --wait 3000 send_message '{"message":"Hallo"}' 2>&1)
  grep -qxF 'OK "Nachricht gesendet. Antwort folgt über Events."' <<<"$out" || fail "$who send: $out"
  grep -q "^EVENT claude-text .*Antwort für $who" <<<"$out" || fail "$who answer: $out"
  grep -qxF 'EVENT all-stopped null' <<<"$out" || fail "$who turn end: $out"
}

if [ -z "$second" ]; then
  # 1. Two runtime folders of one user.
  top=$(mktemp -d /tmp/twu-XXXXXX)
  trap 'stop_all; rm -rf "$top"' EXIT
  setup_work "$top/w"
  mkdir -m 700 "$top/xa" "$top/xb" "$top/ha" "$top/hb"
  send A env XDG_RUNTIME_DIR="$top/xa" HOME="$top/ha" XDG_DATA_HOME="$top/ha/data"
  a=$(daemon_in "$top/xa/tallowick") || fail "no daemon in A's runtime folder"
  started+=("$a")
  send B env XDG_RUNTIME_DIR="$top/xb" HOME="$top/hb" XDG_DATA_HOME="$top/hb/data"
  b=$(daemon_in "$top/xb/tallowick") || fail "no daemon in B's runtime folder"
  started+=("$b")
  [ "$a" != "$b" ] || fail "both runs share daemon $a"
  alive "$a" || fail "A's daemon ended when B's started"
  [ -S "$top/xa/tallowick/claude-bridge.sock" ] && [ -S "$top/xb/tallowick/claude-bridge.sock" ] || fail "sockets: $(ls -lR "$top")"
  # A again: its own daemon, found by its own pid file.
  out=$(cd "$top/w/run" && XDG_RUNTIME_DIR="$top/xa" HOME="$top/ha" XDG_DATA_HOME="$top/ha/data" \
    "$top/w/bin/hostcall" get_bridge_status '{}' set_model '{"model":"opus"}' 2>&1)
  grep -qxF 'OK {"connected":false,"mode":"disconnected","daemon_pid":null,"socket_path":"'"$top/xa/tallowick/claude-bridge.sock"'"}' \
    <<<"$out" || fail "A's status: $out"
  grep -qF "🔌 Existierender Bridge-Daemon gefunden (PID: $a)" <<<"$out" || fail "A's reuse: $out"
  stop_all
  started=()

  if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null || ! unshare -m true 2>/dev/null; then
    echo "PASS (two runtime folders); SKIP second user: needs root, setpriv and a mount namespace"
    exit 0
  fi
  # 2. On a private /tmp in a mount namespace of its own. A source or build
  # folder that lies in /tmp itself (a clone there) is bound back in place.
  hold=$(mktemp -d /dev/shm/twu-XXXXXX) || fail "no folder in /dev/shm"
  unshare -m --propagation private bash -c '
    set -e
    hold=$1 script=$2 build=$3 src=$4
    mount --bind /tmp "$hold"
    mount -t tmpfs -o size=256m tmpfs /tmp
    for d in "$src" "$build"; do
      case "$d" in /tmp/*) mkdir -p "$d" && mount --bind "$hold/${d#/tmp/}" "$d" ;; esac
    done
    exec bash "$script" --second-user "$build" "$src"' _ "$hold" "$(realpath "$0")" "$(realpath "$build")" "$(realpath "$src")"
  rc=$?
  rmdir "$hold"
  exit $rc
fi

# ---- 2. the second user, inside the private /tmp ----------------------------
unset XDG_RUNTIME_DIR TMPDIR
uid=4242
while getent passwd "$uid" >/dev/null; do uid=$((uid + 1)); done
trap stop_all EXIT
setup_work /tmp/twu
mkdir -m 700 /tmp/twu/ha
mkdir -m 700 /tmp/twu/hb && chown "$uid:$uid" /tmp/twu/hb
as_b() { setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; }

send A env HOME=/tmp/twu/ha XDG_DATA_HOME=/tmp/twu/ha/data
a=$(daemon_in /tmp/tallowick-0) || fail "no daemon in /tmp/tallowick-0"
started+=("$a")
send B as_b env HOME=/tmp/twu/hb XDG_DATA_HOME=/tmp/twu/hb/data
b=$(daemon_in "/tmp/tallowick-$uid") || fail "no daemon in /tmp/tallowick-$uid"
started+=("$b")
alive "$a" || fail "root's daemon ended when uid $uid's started"
[ "$(stat -c '%u %a' "/tmp/tallowick-$uid")" = "$uid 700" ] || fail "B's folder: $(stat -c '%u %a' "/tmp/tallowick-$uid")"
[ "$(stat -c '%u %a' /tmp/tallowick-0)" = "0 700" ] || fail "A's folder: $(stat -c '%u %a' /tmp/tallowick-0)"
[ "$(stat -c %u "/tmp/tallowick-$uid/claude-bridge.sock")" = "$uid" ] || fail "B's socket owner"
stop_all

hc_a() { (cd /tmp/twu/run && HOME=/tmp/twu/ha XDG_DATA_HOME=/tmp/twu/ha/data /tmp/twu/bin/hostcall "$@" 2>&1); }
# The other user made root's folder first: refused by its path, nothing started.
rm -rf /tmp/tallowick-0
as_b mkdir -m 700 /tmp/tallowick-0
out=$(hc_a set_model '{"model":"opus"}')
grep -qxF "ERR Laufzeitordner /tmp/tallowick-0 gehört einem anderen Benutzer (UID $uid)" <<<"$out" || fail "foreign folder: $out"
grep -q "Starte" <<<"$out" && fail "a bridge was started in a foreign folder: $out"
# A socket of the other user in root's own folder.
rm -rf /tmp/tallowick-0
mkdir -m 700 /tmp/tallowick-0
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' /tmp/tallowick-0/claude-bridge.sock
chown "$uid:$uid" /tmp/tallowick-0/claude-bridge.sock
out=$(hc_a set_model '{"model":"opus"}')
grep -qxF "ERR Bridge-Socket /tmp/tallowick-0/claude-bridge.sock gehört einem anderen Benutzer (UID $uid)" <<<"$out" \
  || fail "foreign socket: $out"
grep -q "Starte" <<<"$out" && fail "a bridge was started on a foreign socket: $out"
echo "PASS"
