// Chat panel figures in headless Chromium with the mock host:
//  - 1,000 claude-text events/s for 10 s into one answer: p95 from an event's
//    delivery to the first frame that shows its text, and the longest frame;
//  - a stored session of 2,000 messages with code blocks: load to the first
//    frame with rows, and the JS heap growth of the page.
//   node bench/chat.mjs <page build dir>
import { startHarness } from '../e2e/harness.mjs';

const { openPage, flow, finish } = await startHarness('bench/chat.mjs');
const p95 = (xs) => xs.slice().sort((a, b) => a - b)[Math.max(0, Math.ceil(xs.length * 0.95) - 1)] ?? NaN;

async function stream(page, label) {
  const r = await page.evaluate(
    ([perSecond, seconds]) =>
      new Promise((resolve) => {
        const { emit } = window.__twMock;
        const arrivals = [];
        const seenAt = [];
        const frames = [];
        let shown = -1;
        let stop = false;
        emit('agent-started', { id: 'bench' });
        // The check runs in a task right after the frame (after its updates and
        // paint); what it finds was shown by the frame that started at t.
        const tick = (t) => {
          frames.push(t);
          setTimeout(() => {
            const rows = document.querySelectorAll('.msg.assistant .markdown');
            const text = rows.length ? rows[rows.length - 1].textContent : '';
            const m = /w(\d+)\s*$/.exec(text.slice(-24));
            const last = m ? Number(m[1]) : -1;
            let i = shown + 1;
            for (; i <= last && i < arrivals.length && arrivals[i] <= t; i++) seenAt[i] = t;
            shown = i - 1;
          }, 0);
          if (!stop) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        const perTick = perSecond / 100;
        let n = 0;
        let ticks = 0;
        const timer = setInterval(() => {
          for (let k = 0; k < perTick; k++) {
            arrivals.push(performance.now());
            emit('claude-text', { text: `w${n++} ` });
          }
          if (++ticks >= seconds * 100) {
            clearInterval(timer);
            setTimeout(() => {
              stop = true;
              const lat = arrivals.map((a, i) => (seenAt[i] ?? NaN) - a).filter((x) => !Number.isNaN(x));
              let longest = 0;
              for (let i = 1; i < frames.length; i++) longest = Math.max(longest, frames[i] - frames[i - 1]);
              resolve({ events: arrivals.length, shown: lat.length, lat, longest });
            }, 500);
          }
        }, 10);
      }),
    [1000, 10]
  );
  console.log(`${label}: events ${r.events} shown ${r.shown}`);
  console.log(`${label}: event-to-frame p95 ${p95(r.lat).toFixed(1)} ms (goal < 30)`);
  console.log(`${label}: longest frame ${r.longest.toFixed(1)} ms (goal < 50)`);
}

// Installed after the mock host: answers the session load with n messages and
// records the time from that answer to the first frame showing rows.
const LOAD_PROBE = (n) => {
  const code = '```ts\nexport function f(x: number) {\n  return x * 2;\n}\n```';
  const records = Array.from({ length: n }, (_, i) => ({
    id: `m${i}`, session_id: 's1', role: i % 2 ? 'assistant' : 'user',
    content: i % 2 ? `Antwort ${i} mit **Markdown** und Code:\n\n${code}\n\nSchluss.` : `Frage ${i}?`,
    model: null, agent_id: null, timestamp: new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString()
  }));
  window.__twMock.script.get_active_session = { id: 's1', title: 'Bench' };
  window.__twMock.script.load_messages = (a) => {
    const answered = performance.now();
    const probe = () => {
      if (document.querySelector('.msg')) window.__chatLoad = performance.now() - answered;
      else requestAnimationFrame(probe);
    };
    requestAnimationFrame(probe);
    // As the store answers a page: the newest `limit`, or those right before a message.
    const upTo = a?.before ? records.findIndex((r) => r.id === a.before) : records.length;
    return a?.limit ? records.slice(Math.max(0, upTo - a.limit), upTo) : records;
  };
};

async function measure(n) {
  const { page } = await openPage('/', {}, [LOAD_PROBE, n]);
  await page.getByPlaceholder(/Nachricht eingeben/).waitFor();
  if (n > 0) await page.waitForFunction(() => window.__chatLoad !== undefined, null, { timeout: 60000 });
  await page.waitForTimeout(500);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const heap = metrics.find((m) => m.name === 'JSHeapUsedSize').value;
  const nodes = metrics.find((m) => m.name === 'Nodes').value;
  const rows = await page.locator('.msg').count();
  const ms = await page.evaluate(() => window.__chatLoad ?? null);
  await page.close();
  return { heap, nodes, rows, ms };
}

await flow('stored session of 2,000 messages', async () => {
  const empty = await measure(0);
  const full = await measure(2000);
  console.log(`rows shown ${full.rows} of 2000 (the rest render on scrolling up)`);
  console.log(`load to first frame of the list ${Number(full.ms).toFixed(1)} ms (goal < 300)`);
  console.log(`js heap growth ${((full.heap - empty.heap) / 1048576).toFixed(1)} MB, dom nodes +${full.nodes - empty.nodes} (goal < 100 MB)`);
});

await flow('streaming', async () => {
  const { page } = await openPage('/');
  await page.getByPlaceholder(/Nachricht eingeben/).waitFor();
  await stream(page, 'streaming, empty session');
  await page.close();
});

await flow('streaming after 2,000 stored messages', async () => {
  const { page } = await openPage('/', {}, [LOAD_PROBE, 2000]);
  await page.waitForFunction(() => window.__chatLoad !== undefined, null, { timeout: 60000 });
  await stream(page, 'streaming, 2,000 messages');
  await page.close();
});

await finish();
