#!/usr/bin/env node
// Tallowick's bridge to the agent: the SDK's query behind the line protocol.
// The bridge's own modules are CommonJS (see package.json): a daemon that only
// waits for its first turn then starts without node's ES module loader.
const { runBridge } = require('./lib/bridge.js');

// The SDK (a large module) is loaded with the first turn: a daemon that only
// waits for one stays small.
const loadQuery = async () => (await import('@anthropic-ai/claude-agent-sdk')).query;

runBridge({ loadQuery }).catch((e) => {
  console.error('[bridge] Start fehlgeschlagen:', e?.message || e);
  process.exit(1);
});
