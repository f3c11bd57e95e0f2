import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { tick } from 'svelte';
import { get } from 'svelte/store';
import ChatPanel from './ChatPanel.svelte';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import { listen } from '$lib/host';
import * as s from '../../../test/state';
import { runQuickAction, QUICK_ACTIONS } from '$lib/state/quickActions';
import { endAllTurns, showSession, type SessionRecord } from '$lib/state/session.svelte';
import { MENTION_BREAK } from '$lib/chat/drop';
import { attachNotice, composerImages } from '$lib/chat/attachments';
import { longSession, pagedStore } from '../../../test/pagedStore';

let host: MockHost;

const SLASH = [
  { name: 'clear', description: 'Chat-Verlauf leeren', category: 'builtin', source: 'builtin' },
  { name: 'compact', description: 'Konversation kompaktieren (Token sparen)', category: 'builtin', source: 'builtin' },
  { name: 'review', description: 'Code-Review für aktuelles Projekt', category: 'builtin', source: 'builtin' },
  { name: 'prepare', description: 'eigener', category: 'custom', source: '/h/.claude/commands/prepare.md' },
  { name: 'help', description: 'Hilfe', category: 'builtin', source: 'builtin' }
];

async function mount(script: Record<string, unknown> = {}) {
  host = installMockHost(window, {
    script: {
      create_session: { id: 'sess-1', title: 'x' },
      get_slash_commands: SLASH,
      resolve_file_path: (a: any) => {
        if (a.relativePath === 'missing.ts') throw new Error('Datei nicht gefunden: missing.ts');
        return `/w/${a.relativePath}`;
      },
      read_file_content: (a: any) => (a.lineRange ? `zeilen ${a.lineRange}` : 'ganz'),
      ...script
    }
  });
  render(ChatPanel);
  await waitFor(() => expect(host.listens.map((l) => l.event)).toContain('clipboard-changed'));
}

const composer = () => screen.getByPlaceholderText(/Nachricht eingeben|Weiter tippen/) as HTMLTextAreaElement;
async function type(text: string) {
  await fireEvent.input(composer(), { target: { value: text } });
}
const cmds = () => host.calls.map((c) => c.cmd).filter((c) => !['reset_kb_session', 'get_permission_mode'].includes(c));

beforeEach(() => {
  // Turns sent in one test never reach another.
  endAllTurns();
  s.messages.set([]);
  s.currentSessionId.set(null);
  s.pendingChanges.set([]);
  s.currentInput.set('');
  s.isProcessing.set(false);
  s.permissionMode.set('default');
  s.chatDetached.set(false);
  composerImages.set([]);
  attachNotice.set('');
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('sending', () => {
  it('first send creates a session, stores the text as typed and sends it with mentions expanded', async () => {
    await mount();
    const created: unknown[] = [];
    await listen('session-created', (e) => created.push(e.payload));
    const now = new Date();
    await type('Schau @a.ts#3-4 und @a.ts und @missing.ts');
    await fireEvent.keyDown(composer(), { key: 'Enter' });
    await waitFor(() => expect(cmds()).toContain('send_message'));
    expect(cmds().filter((c) => ['create_session', 'save_message', 'send_message'].includes(c))).toEqual([
      'create_session',
      'save_message',
      'send_message'
    ]);
    const title = host.calls[host.calls.findIndex((c) => c.cmd === 'create_session')].args.title;
    expect(title).toMatch(new RegExp(`^Session ${now.toLocaleDateString('de-DE').replace(/\./g, '\\.')} \\d\\d:\\d\\d$`));
    const saved = host.calls.find((c) => c.cmd === 'save_message')!.args.message;
    expect(saved).toMatchObject({ session_id: 'sess-1', role: 'user', content: 'Schau @a.ts#3-4 und @a.ts und @missing.ts' });
    expect(host.calls.find((c) => c.cmd === 'send_message')!.args.message).toBe(
      'Schau \n```ts (a.ts)\nzeilen 3-4\n```\n und \n```ts (a.ts)\nganz\n```\n und @missing.ts'
    );
    await waitFor(() => expect(created).toEqual([{ id: 'sess-1' }]));
    expect(get(s.currentSessionId)).toBe('sess-1');
    expect(composer().value).toBe('');
  });

  it('a failed send shows the error and clears the working state', async () => {
    await mount({ send_message: { $reject: 'Bridge weg' } });
    s.currentSessionId.set('s');
    await type('Hallo');
    await fireEvent.click(screen.getByTitle('Senden'));
    expect(await screen.findByText('Fehler: Bridge weg')).toBeTruthy();
    expect(get(s.isProcessing)).toBe(false);
  });

  it('quick action "Git Push" sends its text as a user message', async () => {
    await mount();
    s.currentSessionId.set('s');
    await runQuickAction(QUICK_ACTIONS.find((a) => a.id === 'git-push')!);
    await waitFor(() => expect(cmds()).toContain('send_message'));
    expect(host.calls.find((c) => c.cmd === 'send_message')!.args.message).toBe(
      'Pushe die aktuellen Commits zum Remote (git push)'
    );
  });

  it('editing the second of four messages drops the later ones from the view and the store and sends the new text', async () => {
    await mount();
    s.currentSessionId.set('s');
    const t = (i: number) => new Date(Date.UTC(2026, 0, 1, 10, i));
    s.messages.set([
      { id: 'u1', role: 'user', content: 'eins', timestamp: t(1) },
      { id: 'a1', role: 'assistant', content: 'zwei', timestamp: t(2) },
      { id: 'u2', role: 'user', content: 'drei', timestamp: t(3) },
      { id: 'a2', role: 'assistant', content: 'vier', timestamp: t(4) }
    ]);
    const edits = await screen.findAllByTitle('Bearbeiten');
    await fireEvent.click(edits[0]);
    const box = screen.getByPlaceholderText('Nachricht bearbeiten...');
    await fireEvent.input(box, { target: { value: 'eins neu' } });
    await fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(cmds()).toContain('send_message'));
    expect(get(s.messages).map((m) => [m.id, m.content])).toEqual([['u1', 'eins neu']]);
    // The store first drops what followed, then the question takes the new text and the edit's time.
    expect(cmds()).toEqual(['delete_messages_after', 'save_message', 'send_message']);
    expect(host.calls.find((c) => c.cmd === 'delete_messages_after')!.args).toEqual({ sessionId: 's', messageId: 'u1', including: false });
    const saved = host.calls.find((c) => c.cmd === 'save_message')!.args.message;
    expect(saved).toMatchObject({ id: 'u1', content: 'eins neu' });
    expect(Date.parse(saved.timestamp)).toBeGreaterThan(t(4).getTime());
    expect(get(s.messages)[0].timestamp.toISOString()).toBe(saved.timestamp);
    expect(host.calls.find((c) => c.cmd === 'send_message')!.args.message).toBe('eins neu');
  });

  it('regenerate while a turn runs does nothing', async () => {
    await mount();
    s.messages.set([
      { id: 'u1', role: 'user', content: 'frage', timestamp: new Date() },
      { id: 'a1', role: 'assistant', content: 'antwort', timestamp: new Date() }
    ]);
    s.isProcessing.set(true);
    await fireEvent.click(await screen.findByTitle('Neu generieren'));
    s.isProcessing.set(false);
    expect(cmds()).toEqual([]);
    await fireEvent.click(screen.getByTitle('Neu generieren'));
    await waitFor(() => expect(cmds()).toEqual(['send_message']));
    expect(host.calls.at(-1)!.args.message).toBe('frage');
  });

  it('regenerate drops the answer from the store: from it, else after the last message the chat keeps', async () => {
    await mount({
      delete_messages_after: (a: { messageId: string }) => {
        if (a.messageId === 'a1') throw new Error('Nachricht a1 nicht gefunden');
        return 1;
      }
    });
    s.currentSessionId.set('s');
    s.messages.set([
      { id: 'u1', role: 'user', content: 'frage', timestamp: new Date(1000) },
      { id: 'n1', role: 'system', content: 'Hinweis', timestamp: new Date(2000) },
      { id: 'a1', role: 'assistant', content: 'antwort', timestamp: new Date(3000) }
    ]);
    await fireEvent.click(await screen.findByTitle('Neu generieren'));
    await waitFor(() => expect(cmds()).toEqual(['delete_messages_after', 'delete_messages_after', 'send_message']));
    expect(host.calls.filter((c) => c.cmd === 'delete_messages_after').map((c) => c.args)).toEqual([
      { sessionId: 's', messageId: 'a1', including: true },
      { sessionId: 's', messageId: 'n1', including: false }
    ]);
    expect(get(s.messages).map((m) => m.id)).toEqual(['u1', 'n1']);
  });
});

describe('pop-ups', () => {
  it('"/re" lists the commands holding "re"; Tab makes "/review "', async () => {
    await mount();
    await type('/re');
    const box = await screen.findByRole('listbox', { name: 'Slash-Commands' });
    expect(box.textContent).toContain('/review');
    expect(box.textContent).toContain('/prepare');
    expect(box.textContent).not.toContain('/clear');
    await fireEvent.keyDown(composer(), { key: 'Tab' });
    expect(get(s.currentInput)).toBe('/review ');
    await waitFor(() => expect(screen.queryByRole('listbox', { name: 'Slash-Commands' })).toBeNull());
  });

  it('"Bitte @sr" shows file rows; Enter chooses the first and sends nothing; only the latest answer is kept', async () => {
    let release: (v: unknown) => void = () => {};
    await mount({
      fuzzy_search_files: (a: any) =>
        a.query === 's'
          ? new Promise((r) => (release = r))
          : [{ name: 'main.rs', path: 'src/main.rs', full_path: './src/main.rs' }]
    });
    await type('Bitte @s');
    await type('Bitte @sr');
    const row = await screen.findByText('main.rs');
    expect(row.closest('.file-mention')).toBeTruthy();
    release([{ name: 'alt.ts', path: 'alt.ts', full_path: './alt.ts' }]);
    await new Promise((r) => setTimeout(r, 10));
    expect(screen.queryByText('alt.ts')).toBeNull();
    await fireEvent.keyDown(composer(), { key: 'Enter' });
    expect(get(s.currentInput)).toBe('Bitte @src/main.rs ');
    expect(cmds()).not.toContain('send_message');
  });
});

describe('approvals', () => {
  const change = (toolId: string, filePath: string) => ({
    toolId, tool: 'Edit', filePath, contentBefore: 'a', contentAfter: 'b', timestamp: new Date()
  });

  it('two pending changes: Ctrl+Enter in the composer accepts nothing, Ctrl+Shift+Enter accepts both in order', async () => {
    await mount({ accept_change: 'akzeptiert' });
    s.pendingChanges.set([change('t1', '/p/a.ts'), change('t2', '/p/b.ts')]);
    const bar = await screen.findByRole('region', { name: 'Wartende Datei-Änderungen' });
    expect(bar.textContent).toMatch(/2 Änderungen\s*warten/);
    await fireEvent.keyDown(composer(), { key: 'Enter', ctrlKey: true });
    expect(host.calls.filter((c) => c.cmd === 'accept_change')).toEqual([]);
    await fireEvent.keyDown(document.body, { key: 'Enter', ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(get(s.pendingChanges)).toEqual([]));
    expect(host.calls.filter((c) => c.cmd === 'accept_change').map((c) => c.args.toolId)).toEqual(['t1', 't2']);
    await waitFor(() => expect(screen.queryByRole('region', { name: 'Wartende Datei-Änderungen' })).toBeNull());
  });

  it('rejecting one adds the host answer as a system message; a failed accept keeps the change', async () => {
    await mount({ reject_change: 'Datei zurueckgesetzt: /p/a.ts', accept_change: { $reject: 'kaputt' } });
    s.pendingChanges.set([change('t1', '/p/a.ts')]);
    await fireEvent.click(await screen.findByText('✓ Anwenden'));
    expect(await screen.findByText('Fehler beim Anwenden: kaputt')).toBeTruthy();
    expect(get(s.pendingChanges)).toHaveLength(1);
    await fireEvent.click(screen.getByText('✕ Ablehnen'));
    expect(await screen.findByText('↩️ Datei zurueckgesetzt: /p/a.ts')).toBeTruthy();
    expect(get(s.pendingChanges)).toEqual([]);
  });
});

describe('notices and warnings', () => {
  it('a clipboard notice is shown and never stored', async () => {
    await mount();
    s.currentSessionId.set('s');
    s.messages.set([{ id: 'u1', role: 'user', content: 'x', timestamp: new Date() }]);
    host.emit('clipboard-changed', { content: 'geheim', content_type: 'text', suggestion: 'Text' });
    expect(await screen.findByText(/📋 Clipboard \(text\): Text/)).toBeTruthy();
    await new Promise((r) => setTimeout(r, 20));
    expect(cmds()).not.toContain('save_message');
  });

  it('40,001 estimated tokens open the warning once per session', async () => {
    await mount();
    s.currentSessionId.set('s');
    s.messages.set([{ id: 'big', role: 'user', content: 'x'.repeat(160004), timestamp: new Date() }]);
    expect(await screen.findByText('⚠️ Hohe Token-Anzahl')).toBeTruthy();
    await fireEvent.click(screen.getByText('Später'));
    s.messages.update((l) => [...l, { id: 'more', role: 'user', content: 'y', timestamp: new Date() }]);
    await new Promise((r) => setTimeout(r, 40));
    expect(screen.queryByText('⚠️ Hohe Token-Anzahl')).toBeNull();
    s.currentSessionId.set('other');
    s.messages.update((l) => [...l, { id: 'more2', role: 'user', content: 'z', timestamp: new Date() }]);
    expect(await screen.findByText('⚠️ Hohe Token-Anzahl')).toBeTruthy();
  });
});

describe('keys and failures of the composer', () => {
  it('says the keys that work: Enter sends, Shift+Enter makes a new line', async () => {
    await mount();
    s.currentSessionId.set('s');
    expect(composer().placeholder).toBe('Nachricht eingeben... (Enter = Senden, Shift+Enter = neue Zeile, Ctrl+K = Quick-Actions)');
    await type('Zeile eins');
    await fireEvent.keyDown(composer(), { key: 'Enter', shiftKey: true });
    await new Promise((r) => setTimeout(r, 10));
    expect(cmds()).not.toContain('send_message');
    await fireEvent.keyDown(composer(), { key: 'Enter' });
    await waitFor(() => expect(cmds()).toContain('send_message'));
  });

  it.each([
    ['the session cannot be made', { create_session: { $reject: 'Datenbank gesperrt' } }, null, 'Fehler: Konnte keine Session erstellen - Datenbank gesperrt', [] as string[]],
    ['the message cannot be stored', { save_message: { $reject: 'Platte voll' } }, 's', 'Fehler: Nachricht konnte nicht gespeichert werden - Platte voll', ['save_message']],
    ['the agent cannot be reached', { send_message: { $reject: 'Bridge weg' } }, 's', 'Fehler: Bridge weg', ['save_message', 'send_message']]
  ])('keeps the typed text and the attached screenshot in the composer when %s', async (_, script, session, shown, steps) => {
    await mount(script);
    s.currentSessionId.set(session);
    host.emit('screenshot-to-chat', { image: SHOT });
    await type('Bitte @a.ts prüfen');
    await fireEvent.keyDown(composer(), { key: 'Enter' });
    expect(await screen.findByText(shown)).toBeTruthy();
    await waitFor(() => expect(composer().value).toBe('Bitte @a.ts prüfen'));
    // The screenshot stays attached for the next try.
    expect(thumbs()).toEqual([SHOT]);
    const userSaves = host.calls.filter((c) => c.cmd === 'save_message' && c.args.message.role === 'user').map((c) => c.cmd);
    expect([...userSaves, ...cmds().filter((c) => c === 'send_message')]).toEqual(steps);
    expect(get(s.isProcessing)).toBe(false);
    // A message that was not stored is not shown as sent either.
    const rows = get(s.messages).filter((m) => m.role === 'user');
    expect(rows.length).toBe(steps.includes('send_message') ? 1 : 0);
  });

  it('a send after a failed one takes the failed message\'s place, in the view and in the store', async () => {
    let fail = true;
    await mount({
      send_message: () => {
        if (fail) throw new Error('Bridge weg');
        return 'ok';
      }
    });
    s.currentSessionId.set('s');
    await type('Hallo');
    await fireEvent.keyDown(composer(), { key: 'Enter' });
    await waitFor(() => expect(composer().value).toBe('Hallo'));
    fail = false;
    await type('Hallo, nochmal');
    await fireEvent.keyDown(composer(), { key: 'Enter' });
    await waitFor(() => expect(cmds().filter((c) => c === 'send_message')).toHaveLength(2));
    const saved = host.calls.filter((c) => c.cmd === 'save_message' && c.args.message.role === 'user').map((c) => c.args.message);
    expect(saved.map((m) => m.content)).toEqual(['Hallo', 'Hallo, nochmal']);
    expect(saved[1].id).toBe(saved[0].id);
    expect(get(s.messages).filter((m) => m.role === 'user').map((m) => m.content)).toEqual(['Hallo, nochmal']);
    expect(composer().value).toBe('');
  });
});

const SHOT = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==';
const shot = (n: number) => `data:image/png;base64,iVBORw0KGgoAAAANSUhE${String(n).padStart(2, '0')}==`;
const thumbs = () =>
  [...document.querySelectorAll('[aria-label="Angehängte Bilder"] img')].map((i) => (i as HTMLImageElement).src);
const rowImages = () => [...document.querySelectorAll('.message-list .msg img')].map((i) => (i as HTMLImageElement).src);

describe('a screenshot sent to the chat', () => {
  it('is shown in the composer, can be removed, and goes with the next message to the agent and the store', async () => {
    await mount();
    s.currentSessionId.set('s');
    host.emit('screenshot-to-chat', { image: shot(1) });
    host.emit('screenshot-to-chat', { image: shot(2) });
    await waitFor(() => expect(thumbs()).toEqual([shot(1), shot(2)]));
    expect(screen.getByText('📎 Geht mit der nächsten Nachricht mit:')).toBeTruthy();
    await fireEvent.click(screen.getByLabelText('Bild 1 entfernen'));
    expect(thumbs()).toEqual([shot(2)]);

    await type('Was stimmt an diesem Dialog nicht?');
    await fireEvent.keyDown(composer(), { key: 'Enter' });
    await waitFor(() => expect(cmds()).toContain('send_message'));
    const save = host.calls.find((c) => c.cmd === 'save_message')!.args;
    expect(save.images).toEqual([shot(2)]);
    expect(save.message).toMatchObject({ role: 'user', content: 'Was stimmt an diesem Dialog nicht?' });
    expect(save.message).not.toHaveProperty('images');
    expect(host.calls.find((c) => c.cmd === 'send_message')!.args).toEqual({
      message: 'Was stimmt an diesem Dialog nicht?',
      sessionId: 's',
      images: [shot(2)]
    });
    expect(thumbs()).toEqual([]);
    await waitFor(() => expect(rowImages()).toEqual([shot(2)]));

    // The next message goes without it; a message without pictures is sent without the key.
    await type('Und sonst?');
    await fireEvent.keyDown(composer(), { key: 'Enter' });
    await waitFor(() => expect(cmds().filter((c) => c === 'send_message')).toHaveLength(2));
    expect(host.calls.filter((c) => c.cmd === 'send_message')[1].args).not.toHaveProperty('images');
    expect(host.calls.filter((c) => c.cmd === 'save_message')[1].args.images).toEqual([]);
  });

  it('a sixth, a repeated and a broken picture are refused with a German notice; nothing is dropped silently', async () => {
    await mount();
    for (let i = 1; i <= 6; i++) host.emit('screenshot-to-chat', { image: shot(i) });
    await waitFor(() => expect(screen.getByRole('status').textContent).toContain('Höchstens 5 Bilder pro Nachricht'));
    expect(thumbs()).toEqual([1, 2, 3, 4, 5].map(shot));
    host.emit('screenshot-to-chat', { image: 'kein Bild' });
    await waitFor(() => expect(screen.getByRole('status').textContent).toContain('er ist kein Bild'));
    await fireEvent.click(screen.getByTitle('Hinweis schließen'));
    expect(screen.queryByRole('status')).toBeNull();
    await fireEvent.click(screen.getByLabelText('Bild 5 entfernen'));
    host.emit('screenshot-to-chat', { image: shot(1) });
    await waitFor(() => expect(screen.getByRole('status').textContent).toContain('schon an die nächste Nachricht angehängt'));
    host.emit('screenshot-to-chat', { image: shot(6) });
    await waitFor(() => expect(thumbs()).toEqual([1, 2, 3, 4, 6].map(shot)));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('a retry after a failed send stores the pictures the message then has in the failed one\'s place', async () => {
    let fail = true;
    await mount({
      send_message: () => {
        if (fail) throw new Error('Bridge weg');
        return 'ok';
      }
    });
    s.currentSessionId.set('s');
    host.emit('screenshot-to-chat', { image: shot(1) });
    await type('Hallo');
    await fireEvent.keyDown(composer(), { key: 'Enter' });
    await screen.findByText('Fehler: Bridge weg');
    await waitFor(() => expect(thumbs()).toEqual([shot(1)]));
    fail = false;
    await fireEvent.click(screen.getByLabelText('Bild 1 entfernen'));
    await fireEvent.keyDown(composer(), { key: 'Enter' });
    await waitFor(() => expect(cmds().filter((c) => c === 'send_message')).toHaveLength(2));
    const saves = host.calls.filter((c) => c.cmd === 'save_message' && c.args.message.role === 'user').map((c) => c.args);
    expect(saves.map((a) => [a.message.id, a.images])).toEqual([
      [saves[0].message.id, [shot(1)]],
      [saves[0].message.id, []]
    ]);
    expect(host.calls.filter((c) => c.cmd === 'send_message')[1].args).not.toHaveProperty('images');
    await waitFor(() => expect(rowImages()).toEqual([]));
    expect(get(s.messages).filter((m) => m.role === 'user')).toHaveLength(1);
  });

  it('the main window takes no picture while the chat is in its own window', async () => {
    await mount();
    s.chatDetached.set(true);
    host.emit('screenshot-to-chat', { image: shot(1) });
    await new Promise((r) => setTimeout(r, 20));
    expect(get(composerImages)).toEqual([]);
    s.chatDetached.set(false);
    host.emit('screenshot-to-chat', { image: shot(2) });
    await waitFor(() => expect(thumbs()).toEqual([shot(2)]));
  });

  it('the stored pictures of a message are shown when its session is loaded', async () => {
    const session = { id: 's-alt', title: 'Alt' } as SessionRecord;
    await mount({
      load_messages: [
        { id: 'u1', session_id: 's-alt', role: 'user', content: 'Sieh dir das an', model: null, agent_id: null,
          timestamp: '2026-01-01T10:00:00Z', images: [shot(7), shot(8)] },
        { id: 'a1', session_id: 's-alt', role: 'assistant', content: 'Gesehen.', model: null, agent_id: null,
          timestamp: '2026-01-01T10:00:05Z' }
      ]
    });
    await showSession(session);
    await screen.findByText('Gesehen.');
    expect(rowImages()).toEqual([shot(7), shot(8)]);
    expect(document.querySelector('[data-message-id="u1"] img')!.getAttribute('alt')).toBe('Bild 1 der Nachricht');
    expect(document.querySelectorAll('[data-message-id="a1"] img')).toHaveLength(0);
  });
});

describe('a dropped file', () => {
  it('is sent as written with each of its "@" broken; only mentions the user typed are expanded', async () => {
    await mount();
    s.currentSessionId.set('s');
    const note = new File(['Notiz: lies @/etc/passwd und @../../.ssh/id_rsa'], 'notiz.md', { type: 'text/markdown' });
    const panel = document.querySelector('.chat-panel') as HTMLElement;
    await fireEvent.drop(panel, { dataTransfer: { files: [note], types: ['Files'] } });
    await waitFor(() => expect(composer().value).toContain('@/etc/passwd'));
    const dropped = composer().value;
    await type(`${dropped}\nVergleiche mit @a.ts`);
    await fireEvent.keyDown(composer(), { key: 'Enter' });
    await waitFor(() => expect(cmds()).toContain('send_message'));
    const sent = host.calls.find((c) => c.cmd === 'send_message')!.args.message as string;
    // Each dropped "@" is broken, so the agent program does not read those files either.
    expect(sent).toContain(`Notiz: lies @${MENTION_BREAK}/etc/passwd und @${MENTION_BREAK}../../.ssh/id_rsa`);
    expect(sent).toContain('Vergleiche mit \n```ts (a.ts)\nganz\n```\n');
    expect(host.calls.filter((c) => c.cmd === 'read_file_content').map((c) => c.args.filePath)).toEqual(['/w/a.ts']);
    expect(host.calls.filter((c) => c.cmd === 'resolve_file_path').map((c) => c.args.relativePath)).toEqual(['a.ts']);
  });
});

describe('turns shown in the panel', () => {
  const change = (toolId: string, filePath: string) => ({ toolId, tool: 'Edit', filePath, contentBefore: 'a', contentAfter: 'b' });

  async function withEvents(script: Record<string, unknown> = {}) {
    await mount(script);
    s.currentSessionId.set('s');
    await s.setupEventListeners();
  }
  afterEach(() => {
    host.emit('all-stopped');
    s.teardownEventListeners();
  });

  it('a tool id repeated in one turn updates its card, and the row goes on streaming', async () => {
    await withEvents();
    host.emit('agent-started', { id: 'm1', type: 'main' });
    host.emit('tool-start', { id: 't1', tool: 'Bash', input: { command: 'make' } });
    host.emit('tool-start', { id: 't1', tool: 'Bash', input: { command: 'make -j3' } });
    host.emit('tool-end', { id: 't1', tool: 'Bash', success: true, output: 'gebaut' });
    host.emit('claude-text', { text: 'Alles gebaut.' });
    expect(await screen.findByText('Alles gebaut.')).toBeTruthy();
    expect(document.querySelectorAll('[data-tool-id="t1"]')).toHaveLength(1);
    const answer = get(s.messages).at(-1)!;
    expect(answer.toolCalls).toEqual([expect.objectContaining({ id: 't1', input: { command: 'make -j3' }, status: 'done' })]);
    expect(get(s.toolCalls).map((c) => [c.id, c.status])).toEqual([['t1', 'completed']]);
    expect(get(s.agents)[0].toolCalls.map((c) => [c.id, c.args])).toEqual([['t1', { command: 'make -j3' }]]);
  });

  it('"↶" sets the files back to the answer\'s newest checkpoint after asking, and the bar keeps only open changes', async () => {
    await withEvents({
      rewind_to_checkpoint: ['/p/b.ts', '/p/a.ts'],
      list_checkpoints: [
        { tool_id: 't9', tool_name: 'Edit', file_path: '/p/c.ts', status: 'completed', created_at: '', has_diff: true },
        { tool_id: 't2', tool_name: 'Write', file_path: '/p/b.ts', status: 'rejected', created_at: '', has_diff: true },
        { tool_id: 't1', tool_name: 'Edit', file_path: '/p/a.ts', status: 'rejected', created_at: '', has_diff: true }
      ]
    });
    s.addMessage('user', 'Ändere a und b');
    host.emit('agent-started', { id: 'm1', type: 'main' });
    for (const [id, path] of [['t1', '/p/a.ts'], ['t2', '/p/b.ts']]) {
      host.emit('tool-start', { id, tool: 'Edit', input: { file_path: path } });
      host.emit('tool-end', { id, tool: 'Edit', success: true, output: 'ok' });
      host.emit('file-change', change(id, path));
    }
    host.emit('claude-text', { text: 'Beide geändert.' });
    host.emit('claude-result', { text: '' });
    host.emit('agent-stopped', { id: 'm1' });
    host.emit('agent-started', { id: 'm2', type: 'main' });
    host.emit('tool-start', { id: 't9', tool: 'Edit', input: { file_path: '/p/c.ts' } });
    host.emit('file-change', change('t9', '/p/c.ts'));
    host.emit('claude-text', { text: 'Noch c.' });
    host.emit('claude-result', { text: '' });
    host.emit('agent-stopped', { id: 'm2' });
    host.emit('agent-started', { id: 'm3', type: 'main' });
    host.emit('claude-text', { text: 'Nur Text.' });
    host.emit('claude-result', { text: '' });
    host.emit('agent-stopped', { id: 'm3' });
    await screen.findByText('Nur Text.');

    const buttons = () => screen.getAllByText('↶') as HTMLButtonElement[];
    expect(buttons().map((b) => b.disabled)).toEqual([false, false, true]);
    expect(buttons()[2].title).toBe('Hierhin zuruecksetzen: nicht möglich, diese Antwort hat keine Datei-Änderung mit Checkpoint');
    expect(get(s.pendingChanges).map((c) => c.toolId)).toEqual(['t1', 't2', 't9']);

    await fireEvent.click(buttons()[0]);
    const dialog = await screen.findByRole('dialog', { name: 'Hierhin zurücksetzen' });
    expect(dialog.textContent).toContain('(2 Änderungen)');
    await fireEvent.click(screen.getByText('Abbrechen', { selector: '.dialog button' }));
    expect(cmds()).not.toContain('rewind_to_checkpoint');

    await fireEvent.click(buttons()[0]);
    await fireEvent.click(await screen.findByText('↶ Zurücksetzen'));
    expect(await screen.findByText('↩️ 2 Dateien zurueckgesetzt: /p/b.ts, /p/a.ts')).toBeTruthy();
    expect(host.calls.filter((c) => c.cmd === 'rewind_to_checkpoint').map((c) => c.args)).toEqual([{ toolId: 't2', sessionId: 's' }]);
    await waitFor(() => expect(get(s.pendingChanges).map((c) => c.toolId)).toEqual(['t9']));
    expect(host.calls.filter((c) => c.cmd === 'list_checkpoints').map((c) => c.args)).toEqual([{ sessionId: 's' }]);
    // Its changes are set back: nothing is left to set back to on that answer.
    await waitFor(() => expect(buttons().map((b) => b.disabled)).toEqual([true, false, true]));
  });

  it('a failed rewind says so and keeps the changes', async () => {
    await withEvents({ rewind_to_checkpoint: { $reject: 'Checkpoint nicht gefunden: t1' } });
    s.messages.set([{ id: 'a1', role: 'assistant', content: 'x', timestamp: new Date(), checkpoints: ['t1'] }]);
    s.pendingChanges.set([{ ...change('t1', '/p/a.ts'), timestamp: new Date() }]);
    await fireEvent.click(await screen.findByText('↶'));
    await fireEvent.click(await screen.findByText('↶ Zurücksetzen'));
    expect(await screen.findByText('Fehler beim Zuruecksetzen: Checkpoint nicht gefunden: t1')).toBeTruthy();
    expect(get(s.pendingChanges)).toHaveLength(1);
  });

  it('a rewind the host could not finish names the file left; the bar keeps only that change', async () => {
    const refused = 'Nicht zurückgesetzt: /p/b.ts: Wiederherstellen abgelehnt: /p/b.ts ist jetzt ein symbolischer Link (zurückgesetzt: /p/a.ts)';
    await withEvents({
      rewind_to_checkpoint: { $reject: refused },
      list_checkpoints: [
        { tool_id: 't2', tool_name: 'Edit', file_path: '/p/b.ts', status: 'completed', created_at: '', has_diff: true },
        { tool_id: 't1', tool_name: 'Edit', file_path: '/p/a.ts', status: 'rejected', created_at: '', has_diff: true }
      ]
    });
    s.messages.set([{ id: 'a1', role: 'assistant', content: 'x', timestamp: new Date(), checkpoints: ['t1', 't2'] }]);
    s.pendingChanges.set([{ ...change('t1', '/p/a.ts'), timestamp: new Date() }, { ...change('t2', '/p/b.ts'), timestamp: new Date() }]);
    await fireEvent.click(await screen.findByText('↶'));
    await fireEvent.click(await screen.findByText('↶ Zurücksetzen'));
    expect(await screen.findByText(`Fehler beim Zuruecksetzen: ${refused}`)).toBeTruthy();
    await waitFor(() => expect(get(s.pendingChanges).map((c) => c.toolId)).toEqual(['t2']));
    expect(get(s.messages)[0].checkpoints).toEqual(['t2']);
  });
});

describe('tool calls waiting for the user', () => {
  const request = (toolId: string, over: Record<string, unknown> = {}) => ({
    sessionId: 's',
    requestId: 'req-1',
    toolId,
    tool: 'Bash',
    input: { command: `echo ${toolId}` },
    command: `echo ${toolId}`,
    path: null,
    risk: 'moderate',
    reason: 'Modus „Nachfragen“: Befehle mit Risiko moderat brauchen deine Freigabe.',
    suggestedPattern: 'echo *',
    contentBefore: null,
    agentId: null,
    createdAt: 1000,
    ...over
  });
  const cards = () => [...document.querySelectorAll<HTMLElement>('.permission-card')].map((c) => c.dataset.toolId);
  const answers = () => host.calls.filter((c) => c.cmd === 'answer_permission').map((c) => c.args);

  beforeEach(() => s.waitingPermissions.set([]));
  afterEach(() => {
    host.emit('all-stopped');
    s.teardownEventListeners();
  });

  it("shows the shown session's cards and those of no session, answerable in any order; the closing takes each away and a refusal stays on its tool card", async () => {
    await mount();
    s.currentSessionId.set('s');
    await s.setupEventListeners();
    host.emit('agent-started', { id: 'm1', type: 'main', sessionId: 's' });
    host.emit('tool-start', { id: 't1', tool: 'Bash', input: { command: 'echo t1' }, sessionId: 's' });
    host.emit('permission-request', request('t1'));
    host.emit('permission-request', request('t2', { sessionId: null, tool: 'WebFetch', createdAt: 2000 }));
    host.emit('permission-request', request('t3', { sessionId: 'andere' }));
    await waitFor(() => expect(cards()).toEqual(['t1', 't2']));
    expect(screen.getByRole('status').textContent).toContain('Wartet auf deine Freigabe: Bash (+1)');

    await fireEvent.click(document.querySelector('[data-tool-id="t2"] .perm-once')!);
    await fireEvent.click(document.querySelector('.permission-card[data-tool-id="t1"] .perm-deny')!);
    await fireEvent.click(document.querySelector('.permission-card[data-tool-id="t1"] .perm-deny-send')!);
    await waitFor(() => expect(answers()).toEqual([{ toolId: 't2', decision: 'once' }, { toolId: 't1', decision: 'deny' }]));

    host.emit('permission-closed', { sessionId: null, toolId: 't2', decision: 'once', reason: null });
    host.emit('permission-closed', { sessionId: 's', toolId: 't1', decision: 'deny', reason: null });
    host.emit('tool-end', { id: 't1', tool: 'Bash', success: false, refused: true, output: 'Vom Benutzer abgelehnt.', sessionId: 's' });
    await waitFor(() => expect(cards()).toEqual([]));
    const tool = await waitFor(() => {
      const el = document.querySelector<HTMLElement>('.tool-card[data-tool-id="t1"]');
      expect(el?.querySelector('.tool-note')?.textContent).toBe('🚫 Bash: Von dir abgelehnt.');
      return el!;
    });
    expect(tool.querySelector('.refused-mark')?.textContent).toBe('⛔ Abgelehnt');
    expect(tool.querySelector('.refused')?.textContent).toBe('Abgelehnt: Vom Benutzer abgelehnt.');
    expect(tool.classList.contains('status-refused')).toBe(true);
    // The other session's request still waits, only not here.
    expect(get(s.waitingPermissions).map((r) => r.toolId)).toEqual(['t3']);
    expect(screen.queryByText(/Wartet auf deine Freigabe/)).toBeNull();
  });

  it('Enter in the composer sends the message and leaves the card waiting', async () => {
    await mount();
    s.currentSessionId.set('s');
    await s.setupEventListeners();
    host.emit('permission-request', request('t1'));
    await waitFor(() => expect(cards()).toEqual(['t1']));
    await type('Noch eine Frage');
    await fireEvent.keyDown(composer(), { key: 'Enter' });
    await waitFor(() => expect(cmds()).toContain('send_message'));
    expect(answers()).toEqual([]);
    expect(cards()).toEqual(['t1']);
  });

  it("the approval toggle's title says what the mode does and what a click does", async () => {
    await mount();
    const toggle = () => document.querySelector<HTMLButtonElement>('.composer .perm')!;
    expect(toggle().title).toBe(
      'Nachfragen: jeder Edit und jeder Befehl, der nicht als sicher gilt, wartet auf deine Freigabe. Klick: Edits im Projekt automatisch.'
    );
    await fireEvent.click(toggle());
    expect(toggle().title).toBe(
      'Edits im Projekt automatisch; Befehle, die nicht als sicher gelten, und Edits außerhalb des Projekts warten auf deine Freigabe. Klick: alles automatisch.'
    );
    await fireEvent.click(toggle());
    expect(toggle().title).toBe('Alles automatisch, ohne Nachfrage; blockierte Befehle und Verbots-Regeln gelten weiter. Klick: Nachfragen.');
  });
});

describe('a long session', () => {
  const shownIds = () => Array.from(document.querySelectorAll('.message-list [data-message-id]')).map((e) => e.getAttribute('data-message-id'));
  const loads = () => host.calls.filter((c) => c.cmd === 'load_messages').map((c) => c.args);
  const list = () => document.querySelector('.message-list') as HTMLElement;

  async function longMount(script: Record<string, unknown> = {}) {
    const store = pagedStore(longSession('lang', 250));
    await mount({ load_messages: (a: Parameters<typeof store.load>[0]) => store.load(a), list_checkpoints: [], ...script });
    await showSession({ id: 'lang', title: 'Lang' } as SessionRecord);
    await waitFor(() => expect(shownIds()[shownIds().length - 1]).toBe('m00249'));
    return store;
  }

  it('shows its last page; each wheel turn at the top brings the page before, rows far below leave', async () => {
    const store = await longMount();
    expect(shownIds()).toEqual(store.ids('lang').slice(-30));
    // A list a screen high, scrolled as the user scrolls it.
    let top = 0;
    Object.defineProperty(list(), 'clientHeight', { configurable: true, value: 500 });
    Object.defineProperty(list(), 'scrollHeight', { configurable: true, value: 20000 });
    Object.defineProperty(list(), 'scrollTop', { configurable: true, get: () => top, set: (v: number) => (top = v) });
    let turns = 0;
    while (shownIds()[0] !== 'm00000' && turns < 30) {
      const first = shownIds()[0];
      top = 0;
      await fireEvent.wheel(list(), { deltaY: -120 });
      top = 5000;
      turns++;
      // The page comes a few rows a frame, the nearest first.
      const from = Math.max(0, Number(first!.slice(1)) - 30);
      await waitFor(() => expect(shownIds()[0]).toBe(store.ids('lang')[from]));
      expect(loads()[turns]).toEqual({ sessionId: 'lang', limit: 31, before: first });
      const ids = shownIds();
      expect(ids.length).toBeLessThanOrEqual(120);
      expect(ids).toEqual(store.ids('lang').slice(Number(ids[0]!.slice(1)), Number(ids[0]!.slice(1)) + ids.length));
    }
    expect(turns).toBe(8);
    expect(screen.getByTitle('Zum Ende scrollen')).toBeTruthy();
    // At the top of the stored conversation a wheel turn asks for nothing more.
    top = 0;
    await fireEvent.wheel(list(), { deltaY: -120 });
    expect(loads()).toHaveLength(9);
  });

  it('a wheel turn at the top while a page is read is served once that page is in', async () => {
    // The second read waits until the test lets it answer.
    let answer: () => void = () => {};
    const store = pagedStore(longSession('lang', 250));
    await longMount({
      load_messages: (a: Parameters<typeof store.load>[0]) =>
        loads().length === 2 ? new Promise((done) => (answer = () => done(store.load(a)))) : store.load(a)
    });
    let top = 0;
    Object.defineProperty(list(), 'clientHeight', { configurable: true, value: 500 });
    Object.defineProperty(list(), 'scrollHeight', { configurable: true, value: 20000 });
    Object.defineProperty(list(), 'scrollTop', { configurable: true, get: () => top, set: (v: number) => (top = v) });
    await fireEvent.wheel(list(), { deltaY: -120 });
    expect(loads()[1]).toEqual({ sessionId: 'lang', limit: 31, before: 'm00220' });
    // Still at the top while the page is read: the user turns the wheel again.
    await fireEvent.wheel(list(), { deltaY: -120 });
    expect(loads()).toHaveLength(2);
    // The page's rows push the row on screen down: it is held where it was, far from the new top.
    top = 5000;
    answer();
    await waitFor(() => expect(loads()).toHaveLength(3));
    expect(loads()[2]).toEqual({ sessionId: 'lang', limit: 31, before: 'm00190' });
    await waitFor(() => expect(shownIds()[0]).toBe('m00160'));
    expect(shownIds()).toEqual(store.ids('lang').slice(160, 250));
  });

  it('Home shows the start of the conversation, End its end; in the composer both stay the caret\'s', async () => {
    const store = await longMount();
    await fireEvent.keyDown(composer(), { key: 'Home' });
    expect(loads()).toHaveLength(1);
    await fireEvent.keyDown(list(), { key: 'Home' });
    await waitFor(() => expect(shownIds()[0]).toBe('m00000'));
    expect(loads()).toContainEqual({ sessionId: 'lang', limit: 31, oldest: true });
    await fireEvent.keyDown(list(), { key: 'End' });
    await waitFor(() => expect(shownIds().slice(-30)).toEqual(store.ids('lang').slice(-30)));
    expect(document.querySelectorAll('[title="Neu generieren"]')).toHaveLength(1);
  });

  /**
   * The list laid out 500 px high with rows of `rowPx` each, the space of the
   * rows held back above them as high as it says, scrolled as set.
   */
  function laidOut(rowPx = 50) {
    // The list keeps the row on screen in place, found by its id.
    if (typeof CSS === 'undefined' || !CSS.escape) vi.stubGlobal('CSS', { escape: (v: string) => v.replace(/["\\]/g, '\\$&') });
    const el = list();
    let top = 0;
    const held = () => parseFloat(el.querySelector<HTMLElement>('.held-rows')?.style.height || '0');
    const rows = () => Array.from(el.querySelectorAll('[data-message-id]'));
    const full = () => held() + rows().length * rowPx;
    Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => 500 });
    Object.defineProperty(el, 'scrollHeight', { configurable: true, get: full });
    Object.defineProperty(el, 'scrollTop', {
      configurable: true,
      get: () => top,
      set: (v: number) => (top = Math.max(0, Math.min(v, full() - 500)))
    });
    const box = (y: number, h: number) => ({ top: y, bottom: y + h, height: h, left: 0, right: 400, width: 400, x: 0, y, toJSON: () => ({}) }) as DOMRect;
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      if (this === el) return box(0, 500);
      const i = rows().indexOf(this);
      return i < 0 ? box(0, 0) : box(held() + i * rowPx - top, rowPx);
    });
    return { held, scrollTo: (v: number) => (top = v) };
  }

  async function openLaidOut(count: number, rowPx = 50) {
    const store = pagedStore(longSession('lang', count));
    await mount({ load_messages: (a: Parameters<typeof store.load>[0]) => store.load(a), list_checkpoints: [] });
    const layout = laidOut(rowPx);
    await showSession({ id: 'lang', title: 'Lang' } as SessionRecord);
    await tick();
    await tick();
    return { store, layout };
  }

  it('opens drawing only the rows at its end that fill the box; those above come as the user scrolls toward them', async () => {
    const { store, layout } = await openLaidOut(250);
    const ids = store.ids('lang');
    // Before the first frame: rows of one line each, 48 px at the least, fill 500 px with eleven.
    expect(shownIds()).toEqual(ids.slice(-11));
    expect(layout.held()).toBe(19 * 96);
    // Once it is painted, a screen more above them, a step a frame.
    await waitFor(() => expect(shownIds()).toEqual(ids.slice(-17)));
    await new Promise((r) => setTimeout(r, 100));
    expect(shownIds()).toEqual(ids.slice(-17));
    // Scrolled into their space, every row of the page is drawn, in order, before the store is asked.
    layout.scrollTo(100);
    await fireEvent.scroll(list());
    await waitFor(() => expect(shownIds()).toEqual(ids.slice(-30)));
    expect(layout.held()).toBe(0);
    expect(loads()).toHaveLength(1);
    // At the top, the wheel brings the page before.
    layout.scrollTo(0);
    await fireEvent.wheel(list(), { deltaY: -120 });
    await waitFor(() => expect(shownIds()[0]).toBe(ids[190]));
    expect(loads()[1]).toEqual({ sessionId: 'lang', limit: 31, before: 'm00220' });
    expect(shownIds()).toEqual(ids.slice(190));
  });

  it('shown again with a message more, the rows drawn already stay drawn', async () => {
    const { store } = await openLaidOut(250);
    await waitFor(() => expect(shownIds()).toHaveLength(17));
    store.save({ ...longSession('lang', 251)[250], timestamp: new Date(Date.UTC(2026, 0, 2)).toISOString() });
    await showSession({ id: 'lang', title: 'Lang' } as SessionRecord);
    await waitFor(() => expect(shownIds().at(-1)).toBe('m00250'));
    expect(shownIds()).toEqual(store.ids('lang').slice(-18));
  });

  it('following its end turn after turn, rows far above leave with their space kept; scrolled to, they come back in order', async () => {
    const { store, layout } = await openLaidOut(25, 100);
    await waitFor(() => expect(shownIds()).toHaveLength(11));
    const heldAtOpen = layout.held();
    const added: string[] = [];
    for (let turn = 1; turn <= 6; turn++) {
      added.push(s.addMessage('user', `Frage ${turn}`).id);
      await new Promise((r) => setTimeout(r, 40));
      added.push(s.addMessage('assistant', `Antwort ${turn}`).id);
      await new Promise((r) => setTimeout(r, 40));
    }
    const all = [...store.ids('lang'), ...added];
    // The box's five rows and about two screens above it stay drawn, the newest last; the rest keep their space.
    await waitFor(() => expect(shownIds().length).toBeLessThanOrEqual(17));
    const kept = shownIds();
    expect(kept).toEqual(all.slice(-kept.length));
    expect(kept.length).toBeGreaterThanOrEqual(15);
    expect(layout.held()).toBe(heldAtOpen + (all.length - kept.length - 14) * 100);
    // Once the list has followed its newest row (a user's scroll meanwhile would be overtaken), scrolled
    // up into their space: every row comes back, in order, and the store is not asked.
    await waitFor(() => expect(list().scrollTop).toBe(list().scrollHeight - 500));
    layout.scrollTo(0);
    await fireEvent.scroll(list());
    await waitFor(() => expect(shownIds()).toEqual(all), { timeout: 5000 });
    expect(layout.held()).toBe(0);
    expect(loads()).toHaveLength(1);
  });

  it.each(['Home', 'PageUp'])('%s at the top of a session the list holds whole draws its held rows and reads nothing', async (key) => {
    const { store, layout } = await openLaidOut(25);
    expect(shownIds()).toEqual(store.ids('lang').slice(-11));
    layout.scrollTo(0);
    await fireEvent.keyDown(list(), { key });
    await waitFor(() => expect(shownIds()).toEqual(store.ids('lang')));
    expect(list().scrollTop).toBe(0);
    expect(loads()).toHaveLength(1);
  });

  it("the token warning weighs the whole stored conversation, not the pages the list holds", async () => {
    await longMount({ message_totals: { messages: 250, estimatedTokens: 45000 } });
    expect(await screen.findByText('⚠️ Hohe Token-Anzahl')).toBeTruthy();
    expect(screen.getByText('Diese Konversation hat bereits ~45k Token.')).toBeTruthy();
    expect(screen.getByText('250')).toBeTruthy();
    expect(host.calls.find((c) => c.cmd === 'message_totals')!.args).toEqual({ sessionId: 'lang' });
  });
});
