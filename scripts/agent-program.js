#!/usr/bin/env node
// Prints the full path of the agent program bundled with the SDK (for `make login`).
const { agentProgramPath } = require('./lib/agent-program.js');

const p = agentProgramPath();
if (!p) {
  console.error('❌ Agenten-Programm nicht gefunden: das SDK-Paket ist nicht installiert (in scripts/ `npm ci` ausführen)');
  process.exit(1);
}
console.log(p);
