#!/usr/bin/env bash
# Installs the built program into PREFIX (cmake --install, stripped) and notes
# what it installed, for tools/uninstall.sh: STATE/install_manifest.txt (every
# file, merged with an earlier installation into the same prefix) and
# STATE/install_dirs.txt (the prefix, the folders installed into and the
# folders this installation created). DESTDIR is honoured; the paths noted
# include it. STATE defaults to the build folder; an installation noted
# elsewhere leaves the build folder's install_manifest.txt as it was.
# Usage: tools/install.sh BUILD PREFIX [STATE]
set -euo pipefail
[ $# -ge 2 ] || { echo "Aufruf: $0 BUILD PREFIX [STATE]" >&2; exit 2; }
build=$(cd "$1" && pwd)
prefix=$2
state=${3:-$build}
case $prefix in
  /*) ;;
  *) echo "❌ PREFIX muss ein absoluter Pfad sein: $prefix" >&2; exit 1 ;;
esac
if [[ $prefix == *$'\n'* ]]; then echo "❌ PREFIX mit Zeilenumbruch" >&2; exit 1; fi
while [ "${prefix%/}" != "$prefix" ] && [ "$prefix" != / ]; do prefix=${prefix%/}; done
[ "$prefix" != / ] || { echo "❌ PREFIX / wird nicht unterstützt" >&2; exit 1; }
[ -f "$build/install_destinations.txt" ] || { echo "❌ $build ist kein konfigurierter Build-Ordner" >&2; exit 1; }
mkdir -p "$state"
state=$(cd "$state" && pwd)
root=${DESTDIR:-}$prefix
manifest=$state/install_manifest.txt
record=$state/install_dirs.txt

# The folders that do not exist yet: the prefix and what leads to each destination.
declare -A created=()
[ -e "$root" ] || created[$root]=1
mapfile -t destinations < <(grep -v '^$' "$build/install_destinations.txt")
for d in "${destinations[@]}"; do
  cur=$root
  IFS=/ read -ra parts <<<"$d"
  for p in "${parts[@]}"; do
    cur=$cur/$p
    [ -e "$cur" ] || [ -L "$cur" ] || created[$cur]=1
  done
done

# An earlier installation into the same prefix, noted here, stays noted.
earlier_files=()
if [ -f "$record" ] && [ "$(sed -n 's/^root //p' "$record" | head -n1)" = "$root" ]; then
  while IFS= read -r line; do
    case $line in "created "*) created[${line#created }]=1 ;; esac
  done <"$record"
  [ -f "$manifest" ] && mapfile -t earlier_files <"$manifest"
elif [ -f "$record" ]; then
  echo "⚠️ Die frühere Installation in $(sed -n 's/^root //p' "$record" | head -n1) wird nicht mehr verzeichnet" >&2
fi

# cmake --install writes BUILD/install_manifest.txt: one installation at a time per build folder.
exec 9>"$build/.install.lock"
flock 9
kept=
if [ "$state" != "$build" ] && [ -f "$build/install_manifest.txt" ]; then
  kept=$(mktemp "$build/.install_manifest.kept.XXXXXX")
  cp "$build/install_manifest.txt" "$kept"
fi
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
new=$(mktemp "$state/.install_manifest.XXXXXX")
{ cat "$build/install_manifest.txt"; echo; printf '%s\n' "${earlier_files[@]}"; } | grep -v '^$' | sort -u >"$new"
if [ -n "$kept" ]; then
  mv "$kept" "$build/install_manifest.txt"
elif [ "$state" != "$build" ]; then
  rm -f "$build/install_manifest.txt"
fi
mv "$new" "$manifest"
exec 9>&-

{
  echo "root $root"
  for d in "${destinations[@]}"; do echo "destination $root/$d"; done
  for c in "${!created[@]}"; do echo "created $c"; done | sort
} >"$record"
echo "✅ Installiert nach $root ($(wc -l <"$manifest") Dateien; entfernen mit make uninstall)"
