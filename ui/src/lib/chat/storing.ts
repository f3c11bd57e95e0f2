// Which chat messages the panel stores, and in which session: a message added
// to the list is stored in the session shown when it was added, unless it is
// blank, a notice that is only shown, or one that sending stores itself.
import { get } from 'svelte/store';
import { invoke } from '$lib/host';
import { messages, saveMessage, storedIds, type Message } from '$lib/state/conversation.svelte';
import { currentSessionId } from '$lib/state/session.svelte';
import { isBlank } from '$lib/util';

export function storeAddedMessages() {
  // Notices shown, never stored (the clipboard's).
  const transient = new Set<string>();
  // User messages that sending stores itself.
  const savedBySend = new Set<string>();

  async function save(m: Message, sessionId: string | null): Promise<void> {
    if (!transient.has(m.id)) await saveMessage(m, sessionId);
  }

  // What follows the list's former last message was added; a list without it
  // (the one shown first, one emptied or replaced) adds nothing, and neither do
  // pages of older messages put before it nor messages the store already holds.
  let lastSeen: string | undefined;
  const stop = messages.subscribe((all) => {
    const before = lastSeen;
    lastSeen = all[all.length - 1]?.id;
    if (before === undefined || before === lastSeen) return;
    const at = all.findLastIndex((m) => m.id === before);
    if (at < 0) return;
    const added = all.slice(at + 1);
    const appended = added.filter((m) => !isBlank(m.content) && !savedBySend.has(m.id) && !storedIds.has(m.id));
    // A message sending stored is marked until it shows.
    for (const m of added) savedBySend.delete(m.id);
    if (!appended.length) return;
    const sessionId = get(currentSessionId);
    void (async () => {
      for (const m of appended) await save(m, sessionId);
    })();
  });

  return { transient, savedBySend, save, stop };
}

/** Where the stored messages the chat dropped begin: after `id`, or at it with `including`. */
export interface DropFrom {
  id: string;
  including: boolean;
}

/**
 * Deletes from the store what the chat dropped (an edit's or a regeneration's
 * later messages): after the first of `from` that is stored, each tried in
 * turn (a message shown but never stored is not found). Answers whether one was.
 */
export async function dropStoredAfter(sessionId: string | null, from: DropFrom[]): Promise<boolean> {
  if (!sessionId) return false;
  for (const f of from) {
    try {
      await invoke('delete_messages_after', { sessionId, messageId: f.id, including: f.including });
      return true;
    } catch (e) {
      console.debug('Nachrichten nach', f.id, 'nicht gelöscht:', e);
    }
  }
  console.error('Verworfene Nachrichten konnten nicht aus der Session gelöscht werden');
  return false;
}
