// What the page-flow files share: a static server for the page build, Debian's
// headless Chromium, pages with the mock host installed before the page boots,
// and one line per flow at the end.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';
import { installMockHost } from '../test/mockHost.js';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.png': 'image/png', '.svg': 'image/svg+xml' };

export async function startHarness(script) {
  const root = process.argv[2];
  if (!root) {
    console.error(`Aufruf: node ${script} <Verzeichnis der gebauten Seite>`);
    process.exit(2);
  }
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(root, path);
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = join(root, 'index.html');
      body = await readFile(file);
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox'] });
  const results = [];

  // init: an optional [function, argument] run in the page right after the mock host is installed.
  async function openPage(path, options, init) {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await page.addInitScript({ content: `(${installMockHost})(window, ${JSON.stringify(options ?? {})});` });
    if (init) await page.addInitScript(init[0], init[1]);
    await page.goto(base + path);
    await page.waitForFunction(() => window.__twMock.listens.some((l) => l.event === 'file-change'));
    return { page, errors, requests };
  }

  async function flow(name, fn) {
    try {
      await fn();
      results.push(['ok', name]);
    } catch (e) {
      results.push(['FEHLER', name, e]);
    }
  }

  async function finish() {
    await browser.close();
    server.close();
    for (const [state, name, err] of results) {
      console.log(`${state === 'ok' ? '✓' : '✗'} ${name}`);
      if (err) console.log(String(err.stack ?? err));
    }
    process.exit(results.every((r) => r[0] === 'ok') ? 0 : 1);
  }

  return { openPage, flow, finish };
}

// The commands the page called, without the shell's own update check, which
// is due 3 s after start and may land in the middle of any flow.
export const calls = (page) =>
  page.evaluate(() => window.__twMock.calls.map((c) => c.cmd).filter((c) => c !== 'check_for_update'));
// Waits until the page has made no host call for `ms` (start-up is done),
// however slow the machine is.
export async function quiet(page, ms = 300) {
  await page.waitForFunction(
    (gap) => {
      const m = window.__twMock;
      const n = m.calls.length;
      if (m.__quietN !== n) { m.__quietN = n; m.__quietAt = performance.now(); return false; }
      return performance.now() - m.__quietAt >= gap;
    },
    ms,
    { polling: 50, timeout: 30000 },
  );
}
export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__twMock.emit(e, p), [event, payload]);
