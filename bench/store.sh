#!/usr/bin/env bash
# Store benchmarks: recall over 1,000,000 and 100,000 stored messages
# (median, p99) beside the plain statement on the same 200 questions; recall
# with queries shaped like the page's (the session's last stored user message,
# limit 1), warm and cold (the store's files dropped from the page cache,
# connection and index opened anew); saves alone and while recalls run; the
# recall index's size and build time, the start-up index repair; save_message
# calls per second against the floor (a plain INSERT with the full-text
# trigger). The large stores are made once and kept in the build folder
# (build/bench-store), so only the first run pays for them.
# Goals: page-shaped recall at 1M messages p99 < 20 ms warm, < 50 ms cold.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
out="$build/bench-store"
mkdir -p "$out"
bin="$out/store_bench"
if [ ! -x "$bin" ] || [ bench/store_bench.cpp -nt "$bin" ] || [ "$build/libtallowick_core.a" -nt "$bin" ]; then
  g++ -std=c++20 -O2 -Isrc -I"$build/generated" bench/store_bench.cpp "$build/libtallowick_core.a" \
    $(pkg-config --cflags --libs sqlite3 uuid libmariadb xapian-core icu-uc libcurl zlib) -lfmt -lssl -lcrypto -lpthread -o "$bin"
fi
exec "$bin" "$out" "${STORE_BENCH_MESSAGES:-1000000}"
