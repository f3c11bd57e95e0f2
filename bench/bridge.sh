#!/usr/bin/env bash
# Bridge "text" events per second from the socket to emit.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
"$build/tests/claude/bench_bridge" "$PWD" "${BRIDGE_EVENTS:-200000}" 2>/dev/null | grep -v '^✅\|^🔌\|^ℹ️'
