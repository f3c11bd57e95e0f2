// Text deltas per second through the bridge program: a scripted query yields
// N main-agent deltas in one turn; the bridge maps each to a "text" event and
// writes it to the socket, where a client counts lines up to "all-stopped".
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { runBridge } from '../scripts/lib/bridge.js';
import { scriptedQuery, delta, result } from '../scripts/test/scripted-query.mjs';

const n = Number(process.argv[2] || 200000);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'twbs-'));
const sock = path.join(dir, 'b.sock');
const query = scriptedQuery([async function* () {
  for (let i = 0; i < n; i++) yield delta('wort ');
  yield result(0, 0, 0);
}]);
const env = { HOME: dir, XDG_STATE_HOME: dir };
const bridge = await runBridge({ query, env, argv: ['--socket', sock, '--pid-file', path.join(dir, 'b.pid')] });
const c = net.connect(sock);
let texts = 0;
let buf = '';
let t0 = 0;
c.setEncoding('utf8');
c.on('data', (d) => {
  buf += d;
  let nl;
  while ((nl = buf.indexOf('\n')) >= 0) {
    const line = buf.slice(0, nl);
    buf = buf.slice(nl + 1);
    if (line.includes('"event":"ready"')) {
      t0 = performance.now();
      c.write(JSON.stringify({ command: 'message', id: 'req-1', message: 'los', cwd: dir }) + '\n');
    } else if (line.includes('"event":"text"')) texts++;
    else if (line.includes('"event":"all-stopped"')) {
      const s = (performance.now() - t0) / 1000;
      console.log(`bridge stream: ${texts} text events in ${s.toFixed(2)} s = ${Math.round(texts / s)} events/s`);
      c.destroy();
      bridge.close();
      fs.rmSync(dir, { recursive: true, force: true });
      process.exit(0);
    }
  }
});
