// The chat's window onto a long stored session: pages read at its edges, far
// ones let go, every stored message met exactly once and in order.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import { longSession, pagedStore, type PagedStore } from '../../../test/pagedStore';
import { conversation, resetConversation, storedIds } from './conversation.svelte';
import {
  beginTurn,
  compacted,
  dropFarMessages,
  endAllTurns,
  loadNewerMessages,
  loadOlderMessages,
  openTurn,
  PAGE_SIZE,
  showSession,
  showStoredEdge,
  WINDOW_MAX,
  type SessionRecord
} from './session.svelte';

let host: MockHost;
let store: PagedStore;

const session = (id: string) => ({ id, title: id }) as SessionRecord;
const shown = () => conversation.messages.map((m) => m.id);
const at = (minute: number) => new Date(Date.UTC(2026, 0, 1, 0, minute)).toISOString();
const row = (id: string, timestamp: string) => ({
  id, session_id: 's', role: 'user', content: id, model: null, agent_id: null, timestamp
});

/** The shown list is one run of the stored order; answers where it starts. */
function runStart(): number {
  const ids = store.ids('s');
  const list = shown();
  const from = ids.indexOf(list[0]);
  expect(list).toEqual(ids.slice(from, from + list.length));
  return from;
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  endAllTurns();
  resetConversation();
  store = pagedStore(longSession('s', 250, 4));
  host = installMockHost(window, {
    script: { load_messages: (a: Parameters<PagedStore['load']>[0]) => store.load(a), list_checkpoints: [] }
  });
});

describe('a long session in pages', () => {
  it('shows its last page; paging back and forth meets every stored message once and in order, those saved meanwhile too', async () => {
    await showSession(session('s'));
    expect(shown()).toEqual(store.ids('s').slice(-PAGE_SIZE));
    expect(conversation.older).toBe(true);
    expect(conversation.newer).toBe(false);
    expect(host.calls.find((c) => c.cmd === 'load_messages')!.args).toEqual({ sessionId: 's', limit: PAGE_SIZE + 1 });

    const met = [...shown()];
    let step = 0;
    while (conversation.older) {
      const had = new Set(shown());
      expect(await loadOlderMessages()).toBe(true);
      // Saved while the user reads back: two newer ones in one second, and
      // one before all shown.
      if (step++ === 1) {
        store.save(row('neu', at(59)));
        store.save(row('auch neu', at(59)));
        store.save(row('früh', at(0)));
      }
      runStart();
      expect(shown().length).toBeLessThanOrEqual(WINDOW_MAX);
      const fresh = shown().filter((id) => !had.has(id));
      expect(fresh.some((id) => met.includes(id))).toBe(false);
      met.unshift(...fresh);
    }
    expect(runStart()).toBe(0);
    expect(conversation.newer).toBe(true);
    expect(storedIds.size).toBe(shown().length);
    const ids = store.ids('s');
    expect(met).toEqual(ids.slice(0, -2));
    expect(ids.slice(-2)).toEqual(['neu', 'auch neu']);

    // Forth again: to the end, with what was saved meanwhile.
    const forth = [...shown()];
    while (conversation.newer) {
      const last = shown()[shown().length - 1];
      expect(await loadNewerMessages()).toBe(true);
      runStart();
      forth.push(...shown().slice(shown().indexOf(last) + 1));
    }
    expect(forth).toEqual(ids);
  });

  it('jumps to the start and back to the end; a turn that starts meanwhile waits for the end', async () => {
    await showSession(session('s'));
    expect(await showStoredEdge(false)).toBe(true);
    expect(shown()).toEqual(store.ids('s').slice(0, PAGE_SIZE));
    expect([conversation.older, conversation.newer]).toEqual([false, true]);
    expect(await loadOlderMessages()).toBe(false);

    beginTurn('s');
    const turn = openTurn('agent', 's', true)!;
    expect(shown()).not.toContain(turn.message!.id);

    expect(await showStoredEdge(true)).toBe(true);
    expect(shown()).toEqual([...store.ids('s').slice(-PAGE_SIZE), turn.message!.id]);
    expect([conversation.older, conversation.newer]).toEqual([true, false]);
  });

  it('lets only stored messages go, never an answer that is streaming or a notice the store lacks', async () => {
    await showSession(session('s'));
    conversation.messages = [{ id: 'hinweis', role: 'system', content: 'nur gezeigt', timestamp: new Date() }, ...conversation.messages];
    expect(dropFarMessages(10, false)).toBe(false);
    conversation.messages = conversation.messages.slice(1);
    beginTurn('s');
    const turn = openTurn('agent', 's', true)!;
    expect(dropFarMessages(10, true)).toBe(false);
    expect(dropFarMessages(10, false)).toBe(true);
    expect(shown()).toEqual([...store.ids('s').slice(-9), turn.message!.id]);
    expect(conversation.older).toBe(true);
  });

  // The store keeps the newest 30 and one summary, dated first of all.
  function compact(keep = 30) {
    const ids = store.ids('s');
    const gone = new Set(ids.slice(0, -keep));
    store.rows = store.rows.filter((r) => !gone.has(r.id));
    store.save({ ...row('zusammenfassung', '1970-01-01T00:00:00Z'), role: 'system' });
    return ids.slice(-keep);
  }

  it('after a compaction the shown rows stay and scrolling back reaches the summary, from the end or from far back', async () => {
    // The list holds the end and two pages back when the older rows are folded.
    await showSession(session('s'));
    await loadOlderMessages();
    await loadOlderMessages();
    const before = shown();
    const kept = compact();
    expect(await compacted('s')).toBe(true);
    expect(shown()).toEqual(before);
    expect([conversation.older, conversation.newer]).toEqual([true, false]);
    expect(await loadOlderMessages()).toBe(true);
    expect(shown()).toEqual([...before.filter((id) => !kept.includes(id)), 'zusammenfassung', ...kept]);
    expect(conversation.older).toBe(false);
    expect([...storedIds].sort()).toEqual(['zusammenfassung', ...kept].sort());

    // Paged back to the start, nothing shown is stored any more: scrolling on brings the stored end.
    store = pagedStore(longSession('s', 250, 4));
    resetConversation();
    await showSession(session('s'));
    await showStoredEdge(false);
    const start = shown();
    const end = compact();
    expect(await compacted('s')).toBe(true);
    expect(shown()).toEqual(start);
    expect([conversation.older, conversation.newer]).toEqual([false, true]);
    expect(await loadNewerMessages()).toBe(true);
    expect(shown().slice(-end.length)).toEqual(end);
    expect(conversation.newer).toBe(false);
    expect(await loadOlderMessages()).toBe(true);
    expect(shown()).toContain('zusammenfassung');
    expect(shown().indexOf('zusammenfassung')).toBe(shown().indexOf(end[0]) - 1);
  });

  it('a short session is shown whole with nothing to page', async () => {
    store = pagedStore(longSession('s', PAGE_SIZE));
    await showSession(session('s'));
    expect(shown()).toEqual(store.ids('s'));
    expect([conversation.older, conversation.newer]).toEqual([false, false]);
    expect(await loadOlderMessages()).toBe(false);
    expect(host.calls.filter((c) => c.cmd === 'load_messages')).toHaveLength(1);
  });
});
