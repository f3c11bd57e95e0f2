#!/usr/bin/env bash
# Streaming on the page: the store work per claude-text with 20 vs 2,000
# messages (ratio), in vitest. The real window's streaming is measured by
# bench/chat.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
(cd ui && npx vitest run --config bench/vitest.config.ts bench/streaming.measure.ts --silent=passed-only 2>/dev/null | grep -E '^(claude-text|ratio)')
