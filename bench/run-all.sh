#!/usr/bin/env bash
# Runs every benchmark script under bench/ (bench/*.sh except this one and the
# shared lib.sh), each to its end whatever the others found; then repeats
# every verdict line. Exits 1 when a benchmark missed a goal or failed.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.." || exit 1
log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=()
for b in bench/*.sh; do
  case "$(basename "$b")" in run-all.sh | lib.sh) continue ;; esac
  echo "== $b"
  bash "$b" "$build" 2>&1 | tee -a "$log"
  rc=${PIPESTATUS[0]}
  [ "$rc" -ne 0 ] && failed+=("$b (Status $rc)")
done
echo "== Ziele"
grep -E '^(ok|missed) ' "$log" || echo "(keine Ziele gemeldet)"
if [ ${#failed[@]} -gt 0 ]; then
  printf '❌ Ziel verfehlt oder Benchmark gescheitert: %s\n' "${failed[@]}"
  exit 1
fi
echo "✅ Alle Ziele erreicht"
