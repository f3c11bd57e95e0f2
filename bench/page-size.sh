#!/usr/bin/env bash
# Size of the page as embedded (Brotli-compressed, as the program carries it):
#   total <compressed> <raw>
#   first-route <compressed> <raw>   ("/" up to its first paint)
# then one line per module loaded later.
# Budget: total ≤ 964392 bytes, first route ≤ 250000 bytes (compressed).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
exec node bench/page-size.mjs "$build/generated/page_files_data.cpp" ui/.svelte-kit/output/client/.vite/manifest.json
