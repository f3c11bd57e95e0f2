import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import { messages, storedIds, type Message } from '$lib/state/conversation.svelte';
import { currentSessionId } from '$lib/state/session.svelte';
import { storeAddedMessages } from './storing';

let host: MockHost;
let stored: ReturnType<typeof storeAddedMessages>;
const msg = (id: string, content = `Text ${id}`): Message => ({ id, role: 'user', content, timestamp: new Date(0) });
const saved = () => host.calls.filter((c) => c.cmd === 'save_message').map((c) => [c.args.message.id, c.args.message.session_id]);

beforeEach(() => {
  host = installMockHost(window);
  currentSessionId.set('s1');
  messages.set([msg('alt')]);
});
afterEach(() => stored.stop());

describe('storing added messages', () => {
  it('stores what is appended in the session shown then; not the list shown first, blanks or what sending and notices mark', async () => {
    stored = storeAddedMessages();
    stored.savedBySend.add('gesendet');
    stored.transient.add('hinweis');
    messages.update((l) => [...l, msg('a'), msg('leer', '  '), msg('gesendet'), msg('hinweis')]);
    currentSessionId.set('s2');
    messages.update((l) => [...l, msg('b')]);
    await vi.waitFor(() => expect(saved()).toEqual([['a', 's1'], ['b', 's2']]));
  });

  it('a list replaced by one as long, one that shrinks, or one filled from empty (a session loaded) adds nothing', async () => {
    stored = storeAddedMessages();
    messages.set([msg('x')]);
    messages.set([]);
    messages.set([msg('geladen1'), msg('geladen2')]);
    messages.update((l) => [...l, msg('danach')]);
    await vi.waitFor(() => expect(saved()).toEqual([['danach', 's1']]));
  });

  it('pages of stored messages put before or after what is shown add nothing', async () => {
    stored = storeAddedMessages();
    messages.update((l) => [msg('älter1'), msg('älter2'), ...l]);
    storedIds.add('neuer');
    messages.update((l) => [...l, msg('neuer')]);
    messages.update((l) => [...l, msg('frisch')]);
    await vi.waitFor(() => expect(saved()).toEqual([['frisch', 's1']]));
    storedIds.clear();
  });

  it('without a session shown nothing is stored', async () => {
    stored = storeAddedMessages();
    currentSessionId.set(null);
    messages.update((l) => [...l, msg('ohne')]);
    await stored.save(msg('direkt'), null);
    expect(saved()).toEqual([]);
  });
});
