#!/usr/bin/env bash
# What the window fetches at start: build/tallowick on a private Xvfb display
# with its own runtime folder and HOME (an empty store), the page origin's requests
# logged by bench/scheme_log.so until none came for 3 s. Prints
#   total <compressed> <raw>      the whole embedded page
#   first-page …                  files, requests, compressed and served bytes,
#                                 and each file fetched more than once
#   later <module> <compressed>   each module loaded on demand later
# Goal: each file fetched once.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
cd "$here/.."
build=$(realpath "${1:-build}")
out="$build/bench"
mkdir -p "$out"
cc -O2 -shared -fPIC -o "$out/scheme_log.so" bench/scheme_log.c -ldl
bench_display
home="$bench_tmp/home"
python3 bench/bench_home.py "$build/hostcall" "$home" 0
log="$bench_tmp/requests.log"
: >"$log"
HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
  TW_BENCH_SCHEME_LOG=$log LD_PRELOAD="$out/scheme_log.so" "$build/tallowick" >"$bench_tmp/program.log" 2>&1 &
program=$!
# Until the first request, then until 3 s pass without one (30 s at most).
quiet=0
for _ in $(seq 300); do
  sleep 0.1
  size=$(stat -c %s "$log")
  if [ "$size" -gt 0 ] && [ "$size" = "${last:-}" ]; then quiet=$((quiet + 1)); else quiet=0; fi
  last=$size
  [ $quiet -ge 30 ] && break
done
kill "$program" 2>/dev/null || true
wait "$program" 2>/dev/null || true
bench_stop_bridge "$XDG_RUNTIME_DIR"
node bench/page-size.mjs "$build/generated/page_files_data.cpp" ui/.svelte-kit/output/client/.vite/manifest.json "$log"
