#!/usr/bin/env bash
# Removes what tools/install.sh installed, as noted in STATE: every file of
# install_manifest.txt, then the folders that are empty afterwards among
# those the installation created and those inside the folders it installed
# into (the bridge's packages). Folders that were there before stay.
# Usage: tools/uninstall.sh STATE
set -euo pipefail
[ $# -eq 1 ] || { echo "Aufruf: $0 STATE" >&2; exit 2; }
state=$1
manifest=$state/install_manifest.txt
record=$state/install_dirs.txt
if [ ! -f "$manifest" ] || [ ! -f "$record" ]; then
  echo "❌ Keine Installation verzeichnet in $state (install_manifest.txt fehlt)" >&2
  exit 1
fi
root=$(sed -n 's/^root //p' "$record" | head -n1)
[ -n "$root" ] && [ "$root" != / ] || { echo "❌ $record nennt kein Ziel" >&2; exit 1; }

# The files noted under the prefix; anything else noted is left alone.
files=$(mktemp)
trap 'rm -f "$files"' EXIT
awk -v root="$root" 'index($0, root "/") == 1' "$manifest" >"$files"
outside=$(awk -v root="$root" '$0 != "" && index($0, root "/") != 1' "$manifest" | head -n3 | paste -sd' ')
[ -z "$outside" ] || echo "⚠️ Übergangen (nicht unter $root): $outside" >&2
removed=$(wc -l <"$files")
xargs -r -d '\n' rm -f -- <"$files"

# Every folder above a removed file up to the prefix, deepest first.
declare -A created=()
mapfile -t destinations < <(sed -n 's/^destination //p' "$record")
while IFS= read -r line; do created[$line]=1; done < <(sed -n 's/^created //p' "$record")
ours() {
  [ -n "${created[$1]:-}" ] && return 0
  local d
  for d in "${destinations[@]}"; do
    case $1 in "$d"/*) return 0 ;; esac
  done
  return 1
}
awk -v root="$root" '
  index($0, root "/") == 1 {
    d = $0
    while (sub(/\/[^\/]*$/, "", d) && length(d) > length(root)) seen[d] = 1
  }
  END { for (d in seen) print d }' "$files" | { cat; printf '%s\n' "${!created[@]}"; } | LC_ALL=C sort -ru |
  while IFS= read -r d; do
    if [ -n "$d" ] && [ -d "$d" ] && [ ! -L "$d" ] && ours "$d"; then printf '%s\n' "$d"; fi
  done | xargs -r -d '\n' rmdir --ignore-fail-on-non-empty --
rm -f -- "$manifest" "$record"
echo "✅ Entfernt aus $root: $removed Dateien"
