#!/usr/bin/env bash
# Streaming on the page: store work per claude-text with 20 vs 2,000 messages
# (ratio), then the real window at 1,000 text events/s (event-to-frame p95,
# longest frame).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
(cd ui && npx vitest run --config bench/vitest.config.ts bench/streaming.measure.ts --silent=passed-only 2>/dev/null | grep -E '^(claude-text|ratio)')
# The real program, with a runtime folder of its own (run.sh).
bash tests/e2e/run.sh "$build/tallowick-test" ../../bench/page_stream_window.py 2> >(grep -vE 'dbus|SpiRegistry' >&2) \
  | grep -E '^(events|event-to-frame|longest)'
