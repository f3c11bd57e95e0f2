#!/usr/bin/env bash
# The chat panel while an answer streams in.
# First, for comparison, headless Chromium with the page's mock host (it hands
# the page 10 events per task): 1,000 claude-text events/s for 10 s, and a
# stored session of 2,000 messages (load to first frame of the list, JS heap).
# Then the real window (bench/chat_window.py: the test twin under Xvfb through
# WebKitWebDriver, a stand-in bridge on the program's bridge socket writing
# one text event per line into one answer): at 1,000/s for 30 s with an empty
# store and with 2,000 stored messages in the shown session, and at 100/s (a
# fast model's rate) for 15 s; bridge write → frame p50/p95/max, frame gaps,
# frames per second.
# The floor, bench/chat_floor.c (the smallest WebKitGTK window doing the least
# a following chat list does per frame), runs before and after the real
# window at the same rates; the mean of both is the reference.
# Goals at 1,000/s (both stores): frames/s ≥ 0.95× the floor's, write → frame
# p95 ≤ 2× the floor's frame gap p95, the frame rate of the last 10 s within
# 10 % of seconds 5–10. At 100/s: ≥ 55 frames/s, write → frame p95 < 40 ms.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."
build=${1:-build}
page=$(realpath "$build/page")
status=0
mkdir -p "$build/bench"
cc -O2 -o "$build/bench/chat_floor" bench/chat_floor.c $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
export CHAT_BENCH_FLOOR
CHAT_BENCH_FLOOR=$(realpath "$build/bench/chat_floor")
echo "Chromium (Schein-Host, 10 Ereignisse je Task; zum Vergleich, ohne Ziel):"
if ! (cd ui && node bench/chat.mjs "$page") | grep -vE '^✓' | sed -E 's/ \(goal [^)]*\)//; s/^/  /'; then
  echo "❌ Chromium-Vergleich gescheitert"
  status=1
fi
bash tests/e2e/run.sh "$build/tallowick-test" ../../bench/chat_window.py 2> >(grep -vE 'dbus|SpiRegistry' >&2) \
  | grep -v 'SpiRegistry' || status=1
exit $status
