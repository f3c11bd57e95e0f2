// Page work per streamed text chunk with a short and a long conversation:
// the handler must not grow with the number of messages.
import { it, vi } from 'vitest';
import { freshPage } from '../test/page';

const CHUNKS = 20000;

async function perChunk(messageCount: number): Promise<number> {
  const { host, stores } = await freshPage();
  await stores.setupEventListeners();
  const old = Array.from({ length: messageCount }, (_, i) => ({
    id: `m${i}`, session_id: 's', role: i % 2 ? 'assistant' : 'user', content: 'Nachricht '.repeat(20), model: null,
    agent_id: null, timestamp: new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString()
  }));
  stores.mergeLoadedMessages(old);
  // A view that reads every change, as the chat panel does.
  let seen = 0;
  const off = stores.messages.subscribe((list) => (seen += list.length > 0 ? 1 : 0));
  host.emit('agent-started', { id: 'a' });
  stores.addMessage('user', 'x'); // the recall looks once, then never again this turn
  for (let i = 0; i < 200; i++) host.emit('claude-text', { text: 'warm ' });
  const t0 = performance.now();
  for (let i = 0; i < CHUNKS; i++) host.emit('claude-text', { text: 'wort ' });
  const dt = performance.now() - t0;
  off();
  stores.teardownEventListeners();
  if (seen < CHUNKS) throw new Error('subscribers missed changes');
  return (dt * 1000) / CHUNKS;
}

it('claude-text work per chunk, 20 vs 2000 messages', async () => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'debug').mockImplementation(() => {});
  const small: number[] = [];
  const large: number[] = [];
  for (let round = 0; round < 3; round++) {
    small.push(await perChunk(20));
    large.push(await perChunk(2000));
  }
  const a = Math.min(...small);
  const b = Math.min(...large);
  process.stdout.write(`claude-text 20 messages: ${a.toFixed(2)} µs/chunk\n`);
  process.stdout.write(`claude-text 2000 messages: ${b.toFixed(2)} µs/chunk\n`);
  process.stdout.write(`ratio 2000/20: ${(b / a).toFixed(2)}\n`);
});
