#!/usr/bin/env bash
# Store benchmarks: recall over 1,000,000 and 100,000 stored messages
# (median, p99) beside the plain statement on the same 200 questions; recall
# with queries shaped like the page's (the session's last stored user message,
# limit 1), warm and cold (the store's files dropped from the page cache,
# connection and index opened anew); saves alone and while recalls run; the
# recall index's size and build time, the start-up index repair; save_message
# calls per second against the floor (a plain INSERT with the full-text
# trigger); start-up (store and recall index opened, the page's repair call
# answered) with an empty store, the large one with its index and the large
# one with its index missing, and recall while that index is built. The large
# stores are made once and kept in the build folder (build/bench-store), so
# only the first run pays for them.
# Goals: page-shaped recall at 1M messages p99 < 20 ms warm, < 50 ms cold;
# start at 1M messages, with the index and without it, within 1.1x of the
# empty store's; recall while the index is built exactly the statement's.
# STORE_BENCH_BASE=<build folder of an older tree> runs the same driver built
# against that tree's core library first, on the same stores, its lines
# prefixed "before: " (the machine's load then falls on both in one run);
# the verdicts at the end are this tree's.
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
base=${STORE_BENCH_BASE:-}
if [ -n "$base" ]; then
  old_bin="$out/store_bench_before"
  if [ ! -x "$old_bin" ] || [ bench/store_bench.cpp -nt "$old_bin" ] || [ "$base/libtallowick_core.a" -nt "$old_bin" ]; then
    g++ -std=c++20 -O2 -I"$base/../src" -I"$base/generated" bench/store_bench.cpp "$base/libtallowick_core.a" \
      $(pkg-config --cflags --libs sqlite3 uuid libmariadb xapian-core icu-uc libcurl zlib) -lfmt -lssl -lcrypto -lpthread -o "$old_bin"
  fi
  echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$old_bin" "$out" "${STORE_BENCH_MESSAGES:-1000000}" 2>&1 | sed -u 's/^/before: /' || true
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
"$bin" "$out" "${STORE_BENCH_MESSAGES:-1000000}" || status=$?
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
