#!/usr/bin/env bash
# Chat panel in headless Chromium: streaming at 1,000 text events/s for 10 s
# (event-to-frame p95, longest frame) and a stored session of 2,000 messages
# (load to first frame of the list, JS heap growth).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
page=$(realpath "$build/page")
cd ui && node bench/chat.mjs "$page" | grep -vE '^✓'
