#!/usr/bin/env bash
# Start and memory of build/tallowick against a minimal WebKitGTK window of
# the same size (bench/shell_minimal_webview.c), in alternating pairs on a
# private Xvfb display and session bus, with a runtime folder of this run's
# own and a HOME per start, the bridge daemon stopped after each start, so no
# other daemon is met or reused; with an empty store, with 2,000 stored
# messages in the shown session, and with 50,000 sessions over 200 projects
# and a shown session of 20,000 messages (made once by bench/scale_store.py,
# kept in BUILD_DIR/bench-scale).
# Start: process start → window shown → last start-up step → first frame
# (anything) → page fetched → first page complete (session list and chat
# panel shown, no "Lade …"), see bench/shell_bench.py. Memory: PSS of the UI,
# web and network processes 5 s after the complete page; the bridge daemon on
# its own line.
#   bench/shell.sh [BUILD_DIR [BASE_BUILD_DIR]]   (rounds per store: RUNS=7)
# With BASE_BUILD_DIR an earlier build's program runs in the same rounds, for
# old against new under the same machine load; the goals judge BUILD_DIR.
# Goals: start → complete first page ≤ 1.2× the minimal window, ≤ 1.3× with
# 2,000 messages, ≤ 1.5× with 50,000 sessions and a 20,000-message session;
# PSS of UI + web + network ≤ 1.25× the minimal window's 5 s after the page
# (empty and with 2,000 messages); bridge daemon ≤ 40 MiB PSS at idle.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
cd "$here/.."
build=$(realpath "${1:-build}")
out="$build/bench"
mkdir -p "$out"
cc -O2 -o "$out/shell_minimal_webview" bench/shell_minimal_webview.c $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
cc -O2 -o "$out/shell_paint_probe" bench/shell_paint_probe.c $(pkg-config --cflags --libs x11 xext)
cc -O2 -shared -fPIC -o "$out/scheme_log.so" bench/scheme_log.c -ldl

bench_display
base=${2:+$(realpath "$2")}
python3 -u bench/shell_bench.py "$build" "$out" "${RUNS:-7}" ${base:+"$base"} 2> >(grep -vE 'dbus|SpiRegistry' >&2)
