// The recall of an earlier answer and the session's hints.
import { describe, expect, it } from 'vitest';
import { wiredPage, get, settle, type Stores } from '../../../test/page';
import type { MockHost } from '../../../test/mockHost.js';

let host: MockHost;
let s: Stores;
const boot = wiredPage((page) => ({ host, stores: s } = page));

describe('recall', () => {
  it('runs once per agent start and attaches the hit once', async () => {
    await boot({
      script: {
        search_past_messages: [{ id: 'ab-12', session_id: 'old', snippet: 'So geht es', timestamp: '2026-03-05T10:00:00Z', session_title: '' }]
      }
    });
    s.addMessage('user', 'Wie baue ich das?');
    for (let turn = 0; turn < 2; turn++) {
      host.emit('agent-started', { id: `a${turn}` });
      host.emit('claude-text', { text: 'x' });
      host.emit('claude-text', { text: 'y' });
      await settle();
      host.emit('claude-result', {});
      await settle();
    }
    expect(host.commands().filter((c) => c === 'search_past_messages')).toHaveLength(2);
    const hinted = get(s.messages).filter((m) => m.knowledgeHints);
    // The second turn's message has its own copy; within one message the id is not doubled.
    expect(hinted.map((m) => m.knowledgeHints)).toEqual([
      [{ id: -12, category: 'recall', title: '🕒 Schon mal beantwortet · Session vom 5.3.2026', content: 'So geht es', tags: 'old', priority: 0 }],
      [expect.objectContaining({ id: -12 })]
    ]);
  });

  it.each([
    ['a hit id without digits', 'abc', 'Titel', -1, '🕒 Schon mal beantwortet · Titel'],
    ['a hit id of zeros', 'x-000', 'Titel', -1, '🕒 Schon mal beantwortet · Titel'],
    ['a long hit id', '1234567890123', 'T', -123456789, '🕒 Schon mal beantwortet · T']
  ])('gives %s the hint id %s', async (_, id, title, hintId, hintTitle) => {
    await boot({ script: { search_past_messages: [{ id, session_id: 's', snippet: 'x', timestamp: '', session_title: title }] } });
    s.addMessage('user', 'eine längere Frage');
    host.emit('agent-started', {});
    host.emit('claude-text', { text: 'a' });
    await settle();
    expect(get(s.messages).at(-1)?.knowledgeHints).toEqual([expect.objectContaining({ id: hintId, title: hintTitle })]);
  });

  it('does not search for a user text under 10 characters, nor again in the same turn', async () => {
    await boot();
    s.addMessage('user', '123456789');
    host.emit('agent-started', {});
    host.emit('claude-text', { text: 'a' });
    s.addMessage('user', 'jetzt lang genug');
    host.emit('claude-text', { text: 'b' });
    await settle();
    expect(host.calls).toEqual([]);
  });
});

describe('session hints', () => {
  it('session hints make a monitor event with the token estimate', async () => {
    await boot({ script: { get_session_hints: 'h'.repeat(10) } });
    host.emit('session-created', { id: 's9' });
    await settle();
    expect(host.calls.slice(0, 2)).toEqual([
      { cmd: 'fire_hook', args: { event: 'SessionStart', summary: '{"sessionId":"s9"}' } },
      { cmd: 'get_session_hints', args: { projectName: null } }
    ]);
    expect(get(s.monitorEvents)[0]).toMatchObject({ type: 'hook', summary: 'Proaktive KB-Hints geladen (~3 Token)', details: { hintSize: 10 } });
  });
});
