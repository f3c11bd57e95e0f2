#!/usr/bin/env bash
# Store benchmarks: recall over 1,000,000 stored messages (median, p99),
# save_message calls per second, the start-up index repair. The large store
# is made once and kept in the build folder.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
out="$build/bench-store"
mkdir -p "$out"
bin="$out/store_bench"
if [ ! -x "$bin" ] || [ bench/store_bench.cpp -nt "$bin" ] || [ "$build/libtallowick_core.a" -nt "$bin" ]; then
  g++ -std=c++20 -O2 -Isrc -I"$build/generated" bench/store_bench.cpp "$build/libtallowick_core.a" \
    $(pkg-config --cflags --libs sqlite3 uuid libmariadb icu-uc) -lfmt -lssl -lcrypto -lpthread -o "$bin"
fi
"$bin" "$out" "${STORE_BENCH_MESSAGES:-1000000}"
