#!/usr/bin/env bash
# `make deb` on the build folder under test (tools/make-deb.sh, no second
# build): the package's name, version and architecture, its dependencies (the
# package of every library the program links, and the programs it starts),
# the same files as `make install` with the prefix /usr, and a package that
# installs into and purges from a private dpkg root without leaving anything.
set -uo pipefail
build=$1 src=$2
work=$(mktemp -d /tmp/twd-XXXXXX)
export XDG_RUNTIME_DIR=$work/xdg HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export XDG_CACHE_HOME=$work/cache XDG_STATE_HOME=$work/state
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$HOME" "$work/prefix"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

version=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$src/config/app.json")
id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["identifier"])' "$src/config/app.json")
arch=$(dpkg --print-architecture)
out=$("$src/tools/make-deb.sh" "$build" "$work/out" 2>&1) || fail "make-deb: $out"
deb=$work/out/tallowick_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $deb: $(ls "$work/out")"
[ "$(dpkg-deb -f "$deb" Package)" = tallowick ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture: $(dpkg-deb -f "$deb" Architecture)"

# Every library the program links comes with a dependency on its package.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/^ *//; s/ *$//' | grep -v '^$')
mkdir -p "$work/root"
dpkg -x "$deb" "$work/root" || fail "dpkg -x"
exe=$work/root/usr/bin/tallowick
# The library files ldd finds, each asked of dpkg as found, resolved and under /usr (merged /usr).
ldd "$exe" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }' >"$work/ldd.txt"
while read -r _ path; do printf '%s\n%s\n/usr%s\n' "$path" "$(realpath "$path")" "$path"; done <"$work/ldd.txt" |
  sort -u | xargs -r -d '\n' dpkg -S 2>/dev/null | sed 's/:[a-z0-9]*: /: /' >"$work/owners.txt"
while read -r lib; do
  path=$(awk -v l="$lib" '$1 == l { print $2; exit }' "$work/ldd.txt")
  [ -n "$path" ] || fail "$lib not found by ldd"
  pkg=
  for c in "$path" "$(realpath "$path")" "/usr$path"; do
    pkg=$(awk -v p="$c" '{ n = index($0, ": "); if (substr($0, n + 2) == p) { print substr($0, 1, n - 1); exit } }' "$work/owners.txt")
    [ -n "$pkg" ] && break
  done
  [ -n "$pkg" ] || fail "no package has $path"
  grep -qxF "$pkg" <<<"$names" || fail "$lib ($pkg) is not a dependency: $depends"
done < <(objdump -p "$exe" | awk '$1 == "NEEDED" { print $2 }')
for pkg in libwebkit2gtk-4.1-0 libgtk-3-0 libmariadb3 libsqlite3-0 libcurl4 libssl3 nodejs ffmpeg \
  fonts-noto-color-emoji xclip; do
  grep -qxF "$pkg" <<<"$names" || fail "$pkg is not a dependency: $depends"
done
for pattern in '^libxapian[0-9]+$' '^libicu[0-9]+$' '^libbrotli[0-9]+$'; do
  grep -qE "$pattern" <<<"$names" || fail "no $pattern among the dependencies: $depends"
done
[[ $depends == *"nodejs (>= 20)"* ]] || fail "nodejs without its version: $depends"

# The same files as make install, under /usr instead of the prefix.
out=$("$src/tools/install.sh" "$build" "$work/prefix" "$work/noted" 2>&1) || fail "install: $out"
sed "s|^$work/prefix/||" "$work/noted/install_manifest.txt" | LC_ALL=C sort >"$work/installed.txt"
(cd "$work/root/usr" && find . \( -type f -o -type l \) -printf '%P\n') | LC_ALL=C sort >"$work/packaged.txt"
[ "$(find "$work/root" -mindepth 1 -maxdepth 1 -printf '%P\n')" = usr ] || fail "the package has files outside /usr"
diff "$work/installed.txt" "$work/packaged.txt" >"$work/diff.txt" || fail "file lists differ: $(head -n 20 "$work/diff.txt")"
[ "$(wc -l <"$work/packaged.txt")" -gt 100 ] || fail "too few files: $(wc -l <"$work/packaged.txt")"
"$src/tools/uninstall.sh" "$work/noted" >/dev/null || fail "uninstall"
[ -z "$(find "$work/prefix" -mindepth 1)" ] || fail "left in the prefix"
entry=$work/root/usr/share/applications/$id.desktop
grep -qxF "Exec=/usr/bin/tallowick" "$entry" || fail "entry: $(cat "$entry")"
out=$(desktop-file-validate "$entry" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate: $out"
[ -x "$exe" ] && [ -x "$(ls "$work/root"/usr/share/tallowick/scripts/node_modules/@anthropic-ai/claude-agent-sdk-linux-*/claude | head -n1)" ] ||
  fail "programs not executable"
dpkg-deb -c "$deb" | awk '{ print $2 }' | grep -vqx 'root/root' && fail "files not owned by root: $(dpkg-deb -c "$deb" | head -n3)"
[ -z "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -vxE '\./|\./control|\./md5sums')" ] ||
  fail "maintainer scripts or conffiles: $(dpkg-deb --ctrl-tarfile "$deb" | tar -t)"

# Installed into a dpkg root of its own and purged, nothing of it is left
# (not even the folders it brought: no other package there has them).
db=$work/dpkg
mkdir -p "$db/var/lib/dpkg/info" "$db/var/lib/dpkg/updates" "$db/var/lib/dpkg/triggers"
touch "$db/var/lib/dpkg/status" "$db/var/lib/dpkg/available"
dp() { dpkg --root="$db" --force-depends --force-not-root --force-script-chrootless --log=/dev/null "$@"; }
out=$(dp -i "$deb" 2>&1) || fail "dpkg -i: $out"
[ -x "$db/usr/bin/tallowick" ] && [ -f "$db/usr/share/tallowick/scripts/claude-bridge.js" ] || fail "not installed: $out"
out=$(dp --purge tallowick 2>&1) || fail "dpkg --purge: $out"
left=$(cd "$db" && find . -mindepth 1 -path ./var -prune -o -print | head -n5 | paste -sd' ')
[ -z "$left" ] || fail "left after the purge: $left"
echo "OK"
