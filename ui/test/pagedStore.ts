// A session's stored messages answered as the host's load_messages answers
// them: by time, a tie in the order they were saved; a page of `limit` before
// or after a named message, the newest or (with `oldest`) the first.
import type { ChatMessageRecord } from '$lib/state/conversation.svelte';

export interface PagedStore {
  rows: ChatMessageRecord[];
  save(r: ChatMessageRecord): void;
  /** The ids of a session in stored order. */
  ids(sessionId: string): string[];
  load(a: { sessionId: string; limit?: number; before?: string; after?: string; oldest?: boolean }): ChatMessageRecord[];
}

export function pagedStore(rows: ChatMessageRecord[] = []): PagedStore {
  // The save order stands for the row number.
  const order = new Map<string, number>();
  let next = 0;
  const store: PagedStore = {
    rows: [],
    save(r) {
      if (!order.has(r.id)) order.set(r.id, next++);
      store.rows = [...store.rows.filter((x) => x.id !== r.id), r];
    },
    ids(sessionId) {
      return sorted(sessionId).map((r) => r.id);
    },
    load({ sessionId, limit, before, after, oldest }) {
      let list = sorted(sessionId);
      const anchor = before ?? after;
      if (anchor !== undefined) {
        const at = list.findIndex((r) => r.id === anchor);
        if (at < 0) throw new Error(`Nachricht ${anchor} nicht gefunden`);
        list = before !== undefined ? list.slice(0, at) : list.slice(at + 1);
      }
      if (limit === undefined) return list;
      return after !== undefined || oldest ? list.slice(0, limit) : list.slice(Math.max(0, list.length - limit));
    }
  };
  const sorted = (sessionId: string) =>
    store.rows
      .filter((r) => r.session_id === sessionId)
      .sort((a, b) => (a.timestamp < b.timestamp ? -1 : a.timestamp > b.timestamp ? 1 : order.get(a.id)! - order.get(b.id)!));
  for (const r of rows) store.save(r);
  return store;
}

/** `count` messages of a session, `perTime` of them at each second, questions and answers by turns. */
export function longSession(sessionId: string, count: number, perTime = 3): ChatMessageRecord[] {
  return Array.from({ length: count }, (_, i) => ({
    id: `m${String(i).padStart(5, '0')}`,
    session_id: sessionId,
    role: i % 2 ? 'assistant' : 'user',
    content: `Nachricht ${i}`,
    model: null,
    agent_id: null,
    timestamp: new Date(Date.UTC(2026, 0, 1, 0, 0, Math.floor(i / perTime))).toISOString()
  }));
}
