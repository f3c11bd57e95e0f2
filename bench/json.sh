#!/usr/bin/env bash
# Parse cost of one large ordinary bridge line with and without the depth bound.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
out="$build/bench-json"
mkdir -p "$out"
bin="$out/json_parse"
if [ ! -x "$bin" ] || [ bench/json_parse.cpp -nt "$bin" ] || [ "$build/libtallowick_core.a" -nt "$bin" ]; then
  g++ -std=c++20 -O2 -Isrc bench/json_parse.cpp "$build/libtallowick_core.a" -lfmt -o "$bin"
fi
"$bin" "${JSON_BENCH_RUNS:-15}"
