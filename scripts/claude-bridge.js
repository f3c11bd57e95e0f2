#!/usr/bin/env node
// Tallowick's bridge to the agent: the SDK's query behind the line protocol.
import { query } from '@anthropic-ai/claude-agent-sdk';
import { runBridge } from './lib/bridge.js';

runBridge({ query }).catch((e) => {
  console.error('[bridge] Start fehlgeschlagen:', e?.message || e);
  process.exit(1);
});
