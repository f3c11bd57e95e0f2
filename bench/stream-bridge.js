#!/usr/bin/env node
// A stand-in for the bridge daemon, for the chat benchmark. Installed as
// <dir>/scripts/claude-bridge.js beside a copy of the program; it reads
// <dir>/scripts/stream.json: { "perSecond": 1000, "seconds": 30 }.
// It answers the program's "message" command with one turn whose answer is
// written to the socket as "text" events, one line per event, paced at
// perSecond for `seconds`. Event i carries the text "w<i> " ("w<i>\n\n" every
// hundredth, so the answer has paragraphs). The wall-clock time of each
// write (performance.timeOrigin + performance.now(), in ms) goes to
// <dir>/scripts/writes.json once the turn is over:
//   { "writes": [ms per event], "done": ms }
// With "textFile" (a path) the events carry that file's text instead, in
// slices of "chunk" characters (default 100), at the same pace. Every
// "message" command gets a turn of its own once the one before is over.
'use strict';
const fs = require('fs');
const net = require('net');
const path = require('path');

const dir = path.dirname(process.argv[1]);
const config = JSON.parse(fs.readFileSync(path.join(dir, 'stream.json'), 'utf8'));
const perSecond = config.perSecond || 1000;
const text = config.textFile ? fs.readFileSync(config.textFile, 'utf8') : null;
const chunk = config.chunk || 100;
const total = text !== null ? Math.ceil(text.length / chunk) : perSecond * (config.seconds || 30);
const piece = (i) => (text !== null ? text.slice(i * chunk, (i + 1) * chunk) : i % 100 === 99 ? `w${i}\n\n` : `w${i} `);
const argValue = (name) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : null;
};
// The program names both paths (in its runtime folder).
const socketPath = argValue('--socket');
const pidFile = argValue('--pid-file');
const now = () => performance.timeOrigin + performance.now();
const line = (event, payload) => JSON.stringify({ type: 'event', event, payload }) + '\n';

let streaming = false;

function stream(sock) {
  streaming = true;
  const writes = new Array(total);
  sock.write(line('agent-started', { id: 'main-1', type: 'main', task: 'Benchmark', model: 'claude-sonnet-4-20250514' }));
  const start = now();
  let i = 0;
  const pump = () => {
    // Every event that is due by now, each in a write of its own.
    const due = Math.min(total, Math.floor(((now() - start) * perSecond) / 1000) + 1);
    for (; i < due; i++) {
      sock.write(line('text', { text: piece(i) }));
      writes[i] = now();
    }
    if (i < total) {
      setTimeout(pump, 1);
      return;
    }
    const done = now();
    sock.write(line('result', { cost: 0, model: 'claude-sonnet-4-20250514', text: '', tokens: { input: 0, output: 0 } }));
    sock.write(line('agent-stopped', { id: 'main-1' }));
    sock.write(line('all-stopped', {}));
    fs.writeFileSync(path.join(dir, 'writes.json'), JSON.stringify({ writes, done }));
    streaming = false;
  };
  pump();
}

function serve(sock) {
  let buf = '';
  sock.write(line('ready', {}));
  sock.on('data', (d) => {
    buf += d.toString('utf8');
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const text = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      let cmd = {};
      try {
        cmd = JSON.parse(text);
      } catch (e) {}
      if (cmd.command === 'message' && !streaming) stream(sock);
    }
  });
}

if (!socketPath || !pidFile) {
  console.error('stream-bridge: --socket oder --pid-file fehlt');
  process.exit(2);
}
fs.writeFileSync(pidFile, String(process.pid) + '\n');
fs.rmSync(socketPath, { force: true });
const server = net.createServer((sock) => {
  sock.on('error', () => {});
  serve(sock);
});
server.listen(socketPath);
process.on('SIGTERM', () => {
  server.close();
  fs.rmSync(socketPath, { force: true });
  fs.rmSync(pidFile, { force: true });
  process.exit(0);
});
