#!/usr/bin/env bash
# Runs every benchmark script under bench/ (bench/*.sh except this one).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
for b in bench/*.sh; do
  [ "$(basename "$b")" = run-all.sh ] && continue
  echo "== $b"
  bash "$b" "$build"
done
