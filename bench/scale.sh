#!/usr/bin/env bash
# The cost of the user's work as it grows, in the real window
# (bench/scale_window.py through tests/e2e/run.sh: the test twin under Xvfb
# through WebKitWebDriver, a stand-in bridge on the program's bridge socket):
# answer size (10 KB, 100 KB, 1 MB of Markdown), session length (100, 20,000,
# 100,000 messages), diff size (500, 5,000, 50,000 lines), tree size (2,000,
# 200,000 files), store size (empty, 1M messages, 1M without the recall
# index), sessions (10, 50,000 over 200 projects) and a run of a turn every
# 20 s (SCALE_SOAK_SECONDS, default 1800). The stores are made first
# (bench/scale_store.py) and kept in BUILD/bench-scale, made again when the
# schema or the generator changed. SCALE_ONLY=answer,session,diff,tree,store,
# sessions,soak runs only those. Goals: see bench/scale_window.py; each
# figure prints its verdict last, exit 1 on a miss.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
build=${1:-build}
status=0
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# sessions projects shown total, as the figures ask for them
for sizes in "2 1 0 2" "3 1 0 4" "2 1 100 110" "2 1 20000 20010" "2 1 100000 100010" "1 1 0 0" "2000 20 0 1000000" \
  "10 2 20 200" "50000 200 20000 1000000"; do
  t0=$(date +%s)
  # shellcheck disable=SC2086
  home=$(python3 bench/scale_store.py "$build" $sizes) || { echo "❌ Speicher $sizes nicht angelegt"; status=1; continue; }
  [ $(($(date +%s) - t0)) -gt 2 ] && echo "Speicher $sizes angelegt in $(($(date +%s) - t0)) s: $home"
done
bash tests/e2e/run.sh "$build/tallowick-test" ../../bench/scale_window.py 2> >(grep -vE 'dbus|SpiRegistry' >&2) \
  | grep --line-buffered -v 'SpiRegistry' || status=1
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
