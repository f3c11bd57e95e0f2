import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { get } from 'svelte/store';
import ChatPanel from './ChatPanel.svelte';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import { listen } from '$lib/host';
import * as s from '$lib/stores';
import { runQuickAction, QUICK_ACTIONS } from '$lib/frame/quickActions';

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
  s.messages.set([]);
  s.currentSessionId.set(null);
  s.pendingChanges.set([]);
  s.currentInput.set('');
  s.isProcessing.set(false);
  s.permissionMode.set('default');
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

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

  it('editing the second of four messages drops the later ones from the view and sends the new text', async () => {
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
    const saved = host.calls.find((c) => c.cmd === 'save_message')!.args.message;
    expect(saved).toMatchObject({ id: 'u1', content: 'eins neu', timestamp: t(1).toISOString() });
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
