#!/usr/bin/env bash
# `make install` into an empty temporary prefix from the build folder under
# test (tools/install.sh, no second build): the files and their places, the
# desktop entry (desktop-file-validate); the installed program, started from
# another folder, names its installed bridge, and started headless it runs
# that bridge as its daemon and its window has the entry's class; the
# installed bridge finds the SDK and the agent program in the prefix, which
# `tallowick --login` starts. Then `make uninstall` (tools/uninstall.sh)
# leaves the prefix empty, and a prefix's own folders stay.
set -uo pipefail
build=$1 src=$2
work=$(mktemp -d /tmp/twi-XXXXXX)
export XDG_RUNTIME_DIR=$work/xdg HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export XDG_CACHE_HOME=$work/cache XDG_STATE_HOME=$work/state
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$HOME" "$work/prefix" "$work/elsewhere"
prefix=$work/prefix
bridge=$prefix/share/tallowick/scripts
pidf=$XDG_RUNTIME_DIR/tallowick/claude-bridge.pid
sock=$XDG_RUNTIME_DIR/tallowick/claude-bridge.sock

alive() { [ -n "${1:-}" ] && [ -d "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
daemon() { local p; p=$(tr -dc 0-9 2>/dev/null < "$pidf") && grep -q claude-bridge.js "/proc/$p/cmdline" 2>/dev/null && echo "$p"; }
stop_daemon() {
  local p
  p=$(daemon) && kill "$p" && for _ in $(seq 50); do alive "$p" || break; sleep 0.1; done
  return 0
}
xvfb= program=
stop_program() {
  [ -n "$program" ] && kill "$program" 2>/dev/null && wait "$program" 2>/dev/null
  program=
  return 0
}
cleanup() {
  stop_program
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  stop_daemon
  p=$(daemon) && kill -9 "$p"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["identifier"])' "$src/config/app.json")
out=$("$src/tools/install.sh" "$build" "$prefix" "$work/noted" 2>&1) || fail "install: $out"
manifest=$work/noted/install_manifest.txt
[ -f "$manifest" ] || fail "no manifest noted"

# The files and their places.
for f in bin/tallowick share/tallowick/scripts/claude-bridge.js share/tallowick/scripts/agent-program.js \
  share/tallowick/scripts/lib/bridge.js share/tallowick/scripts/lib/agent-program.js \
  share/tallowick/scripts/lib/runtime_dir.js share/tallowick/scripts/package.json \
  "share/applications/$id.desktop"; do
  [ -f "$prefix/$f" ] || fail "missing $f"
  grep -qxF "$prefix/$f" "$manifest" || fail "not in the manifest: $f"
done
[ -x "$prefix/bin/tallowick" ] || fail "bin/tallowick not executable"
[ -z "$(find "$prefix" \( -type f -o -type l \) -printf '%p\n' | grep -vxFf "$manifest")" ] || fail "files not in the manifest"
! grep -vq "^$prefix/" "$manifest" || fail "manifest outside the prefix: $(grep -v "^$prefix/" "$manifest" | head -n3)"
# Every icon of the configuration at its size, under the identifier.
python3 - "$src" "$prefix" "$id" <<'PY' || fail "icons"
import json, os, struct, sys, filecmp
src, prefix, ident = sys.argv[1:]
icons = json.load(open(os.path.join(src, "config/app.json")))["bundle"]["icons"]
for icon in icons:
    path = os.path.join(src, icon)
    with open(path, "rb") as f:
        w, h = struct.unpack(">II", f.read(24)[16:24])
    dest = os.path.join(prefix, f"share/icons/hicolor/{w}x{h}/apps/{ident}.png")
    if not os.path.isfile(dest) or not filecmp.cmp(path, dest, shallow=False):
        sys.exit(f"{icon}: not at {dest}")
have = sorted(os.listdir(os.path.join(prefix, "share/icons/hicolor")))
if len(have) != len(icons):
    sys.exit(f"icon sizes: {have}")
PY

# The desktop entry: valid, with the program's name, icon and window class.
entry=$prefix/share/applications/$id.desktop
out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
for line in "Type=Application" "Name=Tallowick" "Icon=$id" "StartupWMClass=$id" "Exec=$prefix/bin/tallowick" \
  "Categories=Development;"; do
  grep -qxF "$line" "$entry" || fail "entry lacks $line: $(cat "$entry")"
done
grep -qE '^GenericName=.+' "$entry" && grep -qE '^Comment=.+' "$entry" || fail "entry: $(cat "$entry")"

# The installed program, started from another folder, names the installed bridge.
got=$(cd "$work/elsewhere" && "$prefix/bin/tallowick" --bridge-path 2>&1) || fail "--bridge-path: $got"
[ "$got" = "$bridge/claude-bridge.js" ] || fail "--bridge-path: $got"

# Started headless from there, on a private X display, it starts that bridge
# as its daemon, and its window has the entry's class.
Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp 4>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")" NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
(cd "$work/elsewhere" && exec "$prefix/bin/tallowick" >"$work/program.log" 2>&1) &
program=$!
for _ in $(seq 300); do
  grep -qF '✅ Bridge-Daemon gestartet' "$work/program.log" && break
  alive "$program" || break
  sleep 0.1
done
grep -qF "🔌 Starte Bridge-Daemon: $bridge/claude-bridge.js --socket $sock" "$work/program.log" ||
  fail "daemon start: $(tail -n 20 "$work/program.log")"
p=$(daemon) || fail "no daemon in $pidf: $(tail -n 20 "$work/program.log")"
[ "$(readlink "/proc/$p/cwd")" = "$prefix/share/tallowick" ] || fail "daemon folder: $(readlink "/proc/$p/cwd")"
win=
for _ in $(seq 100); do
  win=$(xdotool search --name '^Tallowick$' 2>/dev/null | head -n1)
  [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || fail "no window: $(tail -n 20 "$work/program.log")"
class=$(xprop -id "$win" WM_CLASS)
[ "$class" = "WM_CLASS(STRING) = \"$id\", \"$id\"" ] || fail "window class: $class"
stop_program
stop_daemon

# The SDK the bridge loads with the first turn, and the agent program `tallowick --login` starts.
sdk=$(cd "$bridge" && node -e "import('@anthropic-ai/claude-agent-sdk').then((m) => {
  if (typeof m.query !== 'function') process.exit(1);
  console.log(require.resolve('@anthropic-ai/claude-agent-sdk'));
})" 2>&1) || fail "SDK: $sdk"
[[ $sdk == "$bridge/node_modules/"* ]] || fail "SDK from $sdk"
agent=$(cd "$work/elsewhere" && node "$bridge/agent-program.js" 2>&1) || fail "agent program: $agent"
[[ $agent == "$bridge/node_modules/"* ]] && [ -x "$agent" ] || fail "agent program: $agent"
# Without a terminal the agent program refuses to run interactively and ends.
out=$(cd "$work/elsewhere" && timeout 60 "$prefix/bin/tallowick" --login </dev/null 2>&1)
grep -qxF "🔑 Starte $agent — dort /login eingeben" <<<"$out" || fail "--login: $out"

# Uninstalled, the prefix is empty again and nothing is noted any more.
out=$("$src/tools/uninstall.sh" "$work/noted" 2>&1) || fail "uninstall: $out"
left=$(find "$prefix" -mindepth 1 | head -n5)
[ -z "$left" ] || fail "left in the prefix: $left"
[ ! -e "$manifest" ] || fail "the manifest is still noted"

# Into a prefix with folders of its own, twice: those stay, ours go.
mkdir -p "$prefix/share/applications" "$prefix/bin/other"
out=$("$src/tools/install.sh" "$build" "$prefix" "$work/noted" 2>&1) || fail "second install: $out"
out=$("$src/tools/install.sh" "$build" "$prefix" "$work/noted" 2>&1) || fail "install over it: $out"
out=$("$src/tools/uninstall.sh" "$work/noted" 2>&1) || fail "second uninstall: $out"
left=$(cd "$prefix" && find . -mindepth 1 | LC_ALL=C sort | paste -sd' ')
[ "$left" = "./bin ./bin/other ./share ./share/applications" ] || fail "after the second uninstall: $left"
echo "OK"
