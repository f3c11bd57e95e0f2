#!/usr/bin/env bash
# The presentation window's line diff of two 5,000-line files (median ms of an
# ordinary edit, two unrelated files, swapped halves) beside the scanning walk.
set -euo pipefail
cd "$(dirname "$0")/../ui"
npx vitest run --config bench/vitest.config.ts bench/lineDiff.measure.ts 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | grep -E '^line-diff'
