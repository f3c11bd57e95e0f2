#!/usr/bin/env bash
# Context benchmarks: the mention file search over a 5,000-file tree (ms per
# call) and the per-message context text (µs per message).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
out="$build/bench-context"
mkdir -p "$out"
bin="$out/context_bench"
if [ ! -x "$bin" ] || [ bench/context_bench.cpp -nt "$bin" ] || [ "$build/libtallowick_core.a" -nt "$bin" ]; then
  g++ -std=c++20 -O2 -Isrc -I"$build/generated" bench/context_bench.cpp "$build/libtallowick_core.a" \
    $(pkg-config --cflags --libs sqlite3 uuid libmariadb icu-uc) -lfmt -lssl -lcrypto -lpthread -o "$bin"
fi
"$bin" "$out"
