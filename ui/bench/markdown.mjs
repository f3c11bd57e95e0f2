// Long Markdown answers on the chat page with the mock host, for answers of
// 10 KB, 100 KB, 1 MB and 10 MB (paragraphs, lists, quotes, links, tables):
//  - a stored session whose last answer is that long: from the answer of
//    load_messages to the first frame that shows the answer's end, to the
//    frame with all of it, and the longest frame in between;
//  - the same answer streamed at 1,000 claude-text events/s (2,000 chunks):
//    the longest frame while it streams (after its first tenth), and whether
//    all of it is shown;
//  - the floor: the same with an answer of 1 KB, whose frames are the page's
//    own (no goal is judged on it);
//  - ms per KB of the full render, which must stay flat with the size.
// Prints the figures, then one verdict line per goal; exit 1 on a miss.
//   node bench/markdown.mjs <page build dir>            (Debian's Chromium)
//   MD_BENCH_KB=100,1024 node bench/markdown.mjs ...     (only these sizes, in KB)
//   node bench/markdown.mjs <page build dir> --webkit   (WebKitGTK's MiniBrowser through WebKitWebDriver, under Xvfb)
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { installMockHost } from '../test/mockHost.js';

const SIZES = process.env.MD_BENCH_KB ? process.env.MD_BENCH_KB.split(',').map((k) => Number(k) * 1024) : [10 * 1024, 100 * 1024, 1024 * 1024, 10 * 1024 * 1024];
const label = (n) => (n >= 1024 * 1024 ? `${n / 1024 / 1024} MB` : `${n / 1024} KB`);
const root = process.argv[2];
const webkit = process.argv.includes('--webkit');
if (!root) {
  console.error('Aufruf: node bench/markdown.mjs <Verzeichnis der gebauten Seite> [--webkit]');
  process.exit(2);
}

/** A Markdown answer of about `bytes` characters; its last word is "ENDE". Runs in the page. */
function answer(bytes) {
  let s = 7;
  const rnd = () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 2 ** 32);
  const words = ['Die', 'Datei', 'wird', 'gelesen', 'und', '**fett**', '_schräg_', '`code`', 'Funktion', 'prüft',
    'den', 'Wert', '[Link](https://example.org/a)', 'https://example.com/x', 'Zeile', 'über', 'alle'];
  const sentence = (n) => Array.from({ length: n }, () => words[Math.floor(rnd() * words.length)]).join(' ');
  const out = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const k = i % 6;
    const b = k === 0 ? `${sentence(40)}.\n${sentence(20)}.`
      : k === 1 ? `- ${sentence(8)}\n- ${sentence(6)}\n  - ${sentence(5)}\n- ${sentence(7)}`
      : k === 2 ? `> ${sentence(15)}\n> ${sentence(10)}`
      : k === 3 ? `| Spalte | Wert |\n|---|---:|\n| ${sentence(3)} | ${i} |\n| ${sentence(2)} | 7 |`
      : k === 4 ? `## Abschnitt ${i}\n\n1. ${sentence(6)}\n2. ${sentence(6)}`
      : `${sentence(30)} [Verweis](https://example.org/${i}) ${sentence(10)}`;
    out.push(b);
    size += b.length + 2;
  }
  return `${out.join('\n\n')}\n\nENDE`;
}

// Installed after the mock host: a session whose last message is the answer,
// and a frame loop that notes when it first shows the answer's end and when
// all of it, and the frames in between.
function storedProbe(bytes) {
  const text = answer(bytes);
  const P = (window.__mdProbe = { frames: [], end: null, all: null });
  // Frames count from the one that shows the answer's end: before it the page starts up.
  window.__twMock.script.get_active_session = { id: 's1', title: 'Bench' };
  window.__twMock.script.load_messages = () => {
    P.answered = performance.now();
    const tick = (t) => {
      const md = document.querySelector('.msg.assistant .markdown');
      if (md && P.end === null && /ENDE\s*$/.test(md.lastElementChild?.textContent ?? '')) P.end = t;
      if (P.end !== null) P.frames.push(t);
      if (md && P.end !== null && !md.querySelector('.markdown-pending')) P.all = t;
      if (P.all === null) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    return [
      { id: 'u', session_id: 's1', role: 'user', content: 'Schreib viel.', model: null, agent_id: null, timestamp: '2026-01-01T00:00:00Z' },
      { id: 'a', session_id: 's1', role: 'assistant', content: text, model: null, agent_id: null, timestamp: '2026-01-01T00:00:01Z' }
    ];
  };
}

/** Streams the answer at 1,000 events/s; resolves with the frame figures once its end is shown. Runs in the page. */
function streamAnswer(bytes, done) {
  const text = answer(bytes);
  const chunk = Math.max(16, Math.ceil(text.length / 2000));
  const { emit } = window.__twMock;
  const frames = [];
  let shown = false;
  let at = 0;
  emit('agent-started', { id: 'bench' });
  const t0 = performance.now();
  // Frames count once the first tenth is in: before it the page sets the answer's row up.
  const tick = (t) => {
    if (at >= text.length / 10) frames.push(t);
    const rows = document.querySelectorAll('.msg.assistant .markdown');
    const md = rows[rows.length - 1];
    if (at >= text.length && md && /ENDE\s*$/.test(md.lastElementChild?.textContent ?? '')) shown = true;
    if (!shown && performance.now() - t0 < 600000) requestAnimationFrame(tick);
    else {
      let longest = 0;
      for (let i = 1; i < frames.length; i++) longest = Math.max(longest, frames[i] - frames[i - 1]);
      done({ shown, longest, ms: performance.now() - t0 });
    }
  };
  requestAnimationFrame(tick);
  const timer = setInterval(() => {
    for (let k = 0; k < 10 && at < text.length; k++, at += chunk) emit('claude-text', { text: text.slice(at, at + chunk) });
    if (at >= text.length) clearInterval(timer);
  }, 10);
}

function storedFigures(_arg, done) {
  const wait = () => {
    const P = window.__mdProbe;
    if (P.all === null) return setTimeout(wait, 50);
    let longest = 0;
    for (let i = 1; i < P.frames.length; i++) longest = Math.max(longest, P.frames[i] - P.frames[i - 1]);
    done({ end: P.end - P.answered, all: P.all - P.answered, longest });
  };
  wait();
}

// ---- the page: a static server for the build; for WebKit it puts the mock host into index.html itself.

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml' };
let inject = '';
const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
  let file = join(root, path);
  let body;
  try {
    body = readFileSync(file);
  } catch {
    file = join(root, 'index.html');
    body = readFileSync(file);
  }
  if (file.endsWith('index.html') && inject) body = body.toString().replace('<head>', `<head><script>${inject}</script>`);
  res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
  res.end(body);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;
const initCode = (init) => `(${installMockHost})(window, {}); window.answer = ${answer}; ${init ? `(${init[0]})(${JSON.stringify(init[1])});` : ''}`;

async function chromiumDriver() {
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox'] });
  return {
    async open(init) {
      const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
      await page.addInitScript({ content: initCode(init) });
      await page.goto(base + '/');
      return {
        // fn(arg, done) in the page; resolves with what it gives done.
        run: (fn, arg) => page.evaluate(([src, a]) => new Promise((done) => (0, eval)(`(${src})`)(a, done)), [fn.toString(), arg]),
        close: () => page.close()
      };
    },
    stop: () => browser.close()
  };
}

async function webkitDriver() {
  const home = mkdtempSync(join(tmpdir(), 'md-bench-'));
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: home, XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'), NO_AT_BRIDGE: '1' };
  delete env.WAYLAND_DISPLAY;
  const children = [];
  if (!process.env.DISPLAY || process.argv.includes('--xvfb')) {
    const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'pipe', 'ignore'] });
    children.push(xvfb);
    env.DISPLAY = ':' + (await new Promise((r) => xvfb.stdout.once('data', (d) => r(String(d).trim()))));
  }
  const port = 20000 + Math.floor(Math.random() * 20000);
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' });
  children.push(driver);
  const call = async (method, path, body) => {
    const r = await fetch(`http://127.0.0.1:${port}${path}`, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
    const v = (await r.json()).value;
    if (!r.ok) throw new Error(`WebDriver ${path}: ${v?.message ?? r.status}`);
    return v;
  };
  for (let i = 0; ; i++) {
    try {
      await call('GET', '/status');
      break;
    } catch (e) {
      if (i > 200) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  const binary = process.env.MINIBROWSER ?? '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
  return {
    async open(init) {
      inject = initCode(init);
      const { sessionId } = await call('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', '--geometry=1200x900'] } } } });
      const s = `/session/${sessionId}`;
      await call('POST', `${s}/timeouts`, { script: 900000 });
      await call('POST', `${s}/url`, { url: base + '/' });
      return {
        run: (fn, arg) =>
          call('POST', `${s}/execute/async`, {
            script: `(${fn})(arguments[0], arguments[arguments.length - 1]);`,
            args: [arg]
          }),
        close: () => call('DELETE', s).catch(() => {})
      };
    },
    stop() {
      for (const c of children.reverse()) c.kill();
      rmSync(home, { recursive: true, force: true });
    }
  };
}

const driver = webkit ? await webkitDriver() : await chromiumDriver();
const rows = [];
try {
  for (const bytes of [1024, ...SIZES]) {
    const stored = await driver.open([storedProbe, bytes]);
    const s = await stored.run(storedFigures);
    await stored.close();
    const live = await driver.open(null);
    // The page is up once the composer is there.
    await live.run(function (_a, done) {
      const wait = () => (document.querySelector('textarea') ? done(true) : setTimeout(wait, 50));
      wait();
    }, null);
    const st = await live.run(streamAnswer, bytes);
    await live.close();
    const kb = bytes / 1024;
    rows.push({ bytes, ...s, stream: st, perKb: s.all / kb });
    console.log(
      `${bytes === 1024 ? ' floor' : label(bytes).padStart(6)}: stored: end shown ${s.end.toFixed(0)} ms, all ${s.all.toFixed(0)} ms (${(s.all / kb).toFixed(2)} ms/KB), longest frame ${s.longest.toFixed(0)} ms; ` +
        `streamed: longest frame ${st.longest.toFixed(0)} ms, ${st.shown ? 'all shown' : 'NOT all shown'} after ${(st.ms / 1000).toFixed(1)} s`
    );
  }
} finally {
  await driver.stop();
  server.close();
}

const at = (b) => rows.find((r) => r.bytes === b);
const mb = at(1024 * 1024);
const kb100 = at(100 * 1024);
const mb10 = at(10 * 1024 * 1024);
// Goals on sizes left out (MD_BENCH_KB) are not judged.
const verdicts = [
  ...(mb
    ? [
        [mb.end <= 300, `stored 1 MB answer shows within ${mb.end.toFixed(0)} ms (goal 300 ms)`],
        [mb.longest <= 100, `longest frame while a stored 1 MB answer renders ${mb.longest.toFixed(0)} ms (goal 100 ms)`],
        [mb.stream.longest <= 100 && mb.stream.shown, `longest frame while 1 MB streams ${mb.stream.longest.toFixed(0)} ms (goal 100 ms)`]
      ]
    : []),
  ...(mb && kb100 ? [[mb.perKb <= 1.5 * kb100.perKb, `ms per KB at 1 MB ${mb.perKb.toFixed(2)} vs 100 KB ${kb100.perKb.toFixed(2)} (goal at most 1.5x)`]] : []),
  ...(mb10 ? [[mb10.all > 0 && mb10.stream.shown, `10 MB shows stored after ${(mb10.all / 1000).toFixed(1)} s and streamed (goal: shown)`]] : [])
];
for (const [ok, text] of verdicts) console.log(`${ok ? 'ok' : 'missed'}: ${text}`);
process.exit(verdicts.every(([ok]) => ok) ? 0 : 1);
