#!/usr/bin/env bash
# Knowledge benchmarks: the per-message hints engine on a private MariaDB
# server (ms per run) and keyword extraction of 2 kB (µs per call).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
cmake --build "$build" --target bench_knowledge >/dev/null
"$build/tests/knowledge/bench_knowledge"
