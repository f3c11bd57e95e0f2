// Stored messages loaded into the conversation, and the rows they are stored as.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshPage, get } from '../../../test/page';

beforeEach(() => {
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe('loaded messages', () => {
  const rec = (id: string, t: string, role = 'assistant', content = 'text') => ({
    id, session_id: 's', role, content, model: '', agent_id: null, timestamp: t
  });

  it('replaces the list when every shown message was loaded, else merges by time (loaded first on ties)', async () => {
    const { stores } = await freshPage();
    stores.setLoadedMessages([rec('b', '2026-01-02T00:00:00Z'), rec('a', '2026-01-01T00:00:00Z', 'user')]);
    expect(get(stores.messages).map((m) => [m.id, m.parts?.length ?? null, 'model' in m])).toEqual([['a', null, false], ['b', 1, false]]);

    stores.messages.update((l) => [...l, { id: 'local', role: 'user', content: 'neu', timestamp: new Date('2026-01-02T00:00:00Z') }]);
    stores.mergeLoadedMessages([rec('b', '2026-01-02T00:00:00Z', 'assistant', 'neu geladen'), rec('c', '2026-01-03T00:00:00Z')]);
    expect(get(stores.messages).map((m) => m.id)).toEqual(['a', 'b', 'local', 'c']);
    expect(get(stores.messages)[1].content).toBe('neu geladen');

    stores.resetChatState();
    expect(get(stores.messages)).toEqual([]);
  });

  it('a reload that changes nothing keeps every message object and tells no subscriber; a changed one is new', async () => {
    const { stores } = await freshPage();
    const records = [rec('a', '2026-01-01T00:00:00Z', 'user', 'frage'), rec('b', '2026-01-02T00:00:00Z')];
    stores.setLoadedMessages(records);
    const first = get(stores.messages);
    let heard = 0;
    const stop = stores.messages.subscribe(() => heard++);
    stores.mergeLoadedMessages(records.map((r) => ({ ...r })));
    expect(get(stores.messages)).toBe(first);
    expect(heard).toBe(1);

    // A live tool part is not what the store holds: that row is taken from the store, as before.
    stores.messages.update((l) => [l[0], { ...l[1], parts: [...(l[1].parts ?? []), { type: 'text', content: 'live' }] }]);
    stores.mergeLoadedMessages([records[0], { ...records[1], content: 'anders' }]);
    const now = get(stores.messages);
    expect(now[0]).toBe(first[0]);
    expect(now[1]).not.toBe(first[1]);
    expect([now[1].content, now[1].parts]).toEqual(['anders', [{ type: 'text', content: 'anders' }]]);
    stop();
  });

  it('toChatMessageRecord writes absent fields as null and the time in UTC', async () => {
    const { stores } = await freshPage();
    const m = stores.addMessage('user', '', 'ag');
    expect(m.parts).toEqual([]);
    expect(stores.toChatMessageRecord({ ...m, timestamp: new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6)) }, 's1')).toEqual({
      id: m.id, session_id: 's1', role: 'user', content: '', model: null, agent_id: 'ag', timestamp: '2026-01-02T03:04:05.006Z'
    });
    expect(m.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});
