#!/usr/bin/env bash
# Text deltas per second through the bridge program (scripted query to socket).
set -euo pipefail
cd "$(dirname "$0")/.."
node bench/bridge_stream.mjs "${BRIDGE_STREAM_EVENTS:-200000}"
