#!/usr/bin/env node
// Tallowick's bridge to the agent: the SDK's query behind the line protocol.
const { runBridge } = require('./lib/bridge.js');

// The SDK (a large module) is loaded with the first turn: a daemon that only
// waits for one stays small.
const loadQuery = async () => (await import('@anthropic-ai/claude-agent-sdk')).query;

runBridge({ loadQuery }).catch((e) => {
  console.error('[bridge] Start fehlgeschlagen:', e?.message || e);
  process.exit(1);
});
