#!/usr/bin/env bash
# Stages the bridge's production npm packages for the installation: the lock
# file's packages without the development ones, in STAGE/node_modules.
# Usage: tools/stage-bridge.sh SCRIPTS_DIR STAGE
set -euo pipefail
src=$1 stage=$2
rm -rf "$stage"
mkdir -p "$stage"
cp "$src/package.json" "$src/package-lock.json" "$stage/"
(cd "$stage" && npm ci --omit=dev --no-audit --no-fund --prefer-offline --loglevel=error)
# The agent program the SDK bundles must be executable however npm unpacked it.
for agent in "$stage"/node_modules/@anthropic-ai/claude-agent-sdk-linux-*/claude; do
  [ -f "$agent" ] && chmod 755 "$agent"
done
exit 0
