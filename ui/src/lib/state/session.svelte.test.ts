// The session owner through the views that use it: the main window's list and
// chat panel, and the detached chat window, over a scripted host that keeps
// its sessions and messages like the store does and books each turn itself.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import * as s from '../../../test/state';
import { currentProject, storedSession, type ProjectRecord, type SessionRecord } from '$lib/state/session.svelte';
import ChatPanel from '$lib/views/ChatPanel.svelte';
import SessionList from '$lib/views/SessionList.svelte';
import DetachedChatPage from '$lib/views/DetachedChatPage.svelte';

let host: MockHost;

function record(id: string, extra: Partial<SessionRecord> = {}): SessionRecord {
  return {
    id,
    claude_session_id: null,
    title: `Titel ${id}`,
    working_dir: null,
    message_count: 0,
    token_input: 0,
    token_output: 0,
    cost_usd: 0,
    status: 'active',
    created_at: new Date().toISOString(),
    updated_at: new Date().toISOString(),
    last_message: null,
    ...extra
  };
}

const PROJECT: ProjectRecord = {
  id: 'pr', name: 'Projekt', working_dir: '/mnt/proj', claude_md_path: null, description: null, last_used: '', created_at: '', session_count: 0
};

/** A host with a store behind it: sessions by id (newest first in lists), messages, the active session. */
function storeHost(sessions: SessionRecord[] = [], messages: s.ChatMessageRecord[] = [], label?: string) {
  const db = {
    sessions: new Map(sessions.map((x) => [x.id, x])),
    messages: messages.slice(),
    active: sessions[0]?.id ?? (null as string | null)
  };
  let made = 0;
  host = installMockHost(window, {
    label,
    script: {
      list_projects: [PROJECT],
      switch_project: PROJECT,
      list_sessions: (a: { workingDir?: string }) =>
        [...db.sessions.values()].filter((x) => !a.workingDir || x.working_dir === a.workingDir).reverse(),
      get_active_session: () => (db.active ? (db.sessions.get(db.active) ?? null) : null),
      create_session: (a: { title: string; workingDir: string | null }) => {
        const made_ = record(`neu-${++made}`, { title: a.title, working_dir: a.workingDir });
        db.sessions.set(made_.id, made_);
        db.active = made_.id;
        return made_;
      },
      resume_session: (a: { id: string }) => {
        db.active = a.id;
        return db.sessions.get(a.id);
      },
      get_session: (a: { id: string }) => db.sessions.get(a.id) ?? null,
      load_messages: (a: { sessionId: string }) => db.messages.filter((m) => m.session_id === a.sessionId),
      save_message: (a: { message: s.ChatMessageRecord }) => {
        db.messages = [...db.messages.filter((m) => m.id !== a.message.id), a.message];
        return null;
      },
      send_message: 'ok'
    }
  });
  return db;
}

/** What the host does at a turn's end: book it to the turn's session, then tell the page. */
function result(db: ReturnType<typeof storeHost>, sessionId: string, payload: Record<string, unknown>) {
  const old = db.sessions.get(sessionId)!;
  const tokens = (payload.tokens ?? { input: 0, output: 0 }) as { input: number; output: number };
  db.sessions.set(sessionId, {
    ...old,
    message_count: old.message_count + 1,
    token_input: old.token_input + tokens.input,
    token_output: old.token_output + tokens.output,
    cost_usd: old.cost_usd + ((payload.cost as number) ?? 0),
    claude_session_id: 'agent-1'
  });
  host.emit('claude-result', { ...payload, sessionId });
}

const msg = (id: string, session_id: string, role: string, content: string, minute: number): s.ChatMessageRecord => ({
  id, session_id, role, content, model: null, agent_id: null, timestamp: `2026-05-01T10:${String(minute).padStart(2, '0')}:00.000Z`
});

const composer = () => screen.getByPlaceholderText(/Nachricht eingeben|Weiter tippen/) as HTMLTextAreaElement;
async function sendText(text: string) {
  await fireEvent.input(composer(), { target: { value: text } });
  await fireEvent.keyDown(composer(), { key: 'Enter' });
}
const argsOf = (cmd: string) => host.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const row = (title: string) => screen.getByText(title, { selector: '.title' }).closest('.session-row') as HTMLElement;
const shownText = () => Array.from(document.querySelectorAll('.message-list .msg')).map((m) => m.textContent ?? '').join('\n');
const settle = () => new Promise((r) => setTimeout(r, 20));

async function mainWindow() {
  render(SessionList);
  render(ChatPanel);
  await s.setupEventListeners();
  await waitFor(() => expect(screen.queryByText('Lade Sessions...')).toBeNull());
  await waitFor(() => expect(host.listens.map((l) => l.event)).toContain('clipboard-changed'));
}

beforeEach(() => {
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
  s.resetConversation();
  s.currentSessionId.set(null);
  s.currentInput.set('');
  s.pendingChanges.set([]);
  s.processingPhase.set('idle');
  s.sessionStats.set({ totalTokensIn: 0, totalTokensOut: 0, totalCost: 0, messageCount: 0 });
  currentProject.set(null);
  storedSession.set(null);
});
afterEach(() => {
  // Ends any turn a test left open; the turns live as long as the page.
  host?.emit('all-stopped');
  s.teardownEventListeners();
  vi.restoreAllMocks();
  delete window.__TW_WINDOW_LABEL__;
});

describe('the first message in a project', () => {
  it('makes the session in the project, the list selects it, the answer is saved there and the next message resumes it', async () => {
    const db = storeHost([record('alt', { working_dir: '/elsewhere' })]);
    await mainWindow();
    await fireEvent.click(screen.getByRole('button', { name: 'Projekt wählen' }));
    await fireEvent.click(screen.getByRole('option'));
    expect(await screen.findByText('Keine Sessions vorhanden.')).toBeTruthy();

    await sendText('Erste Frage im Projekt');
    await waitFor(() => expect(argsOf('send_message')).toHaveLength(1));
    expect(argsOf('create_session')).toEqual([{ title: expect.stringMatching(/^Session /), workingDir: '/mnt/proj' }]);
    const made = argsOf('send_message')[0].sessionId as string;
    expect(made).toBe('neu-1');
    // The list reloads on "session-created" and shows the new session selected; the chat keeps the message.
    await waitFor(() => expect(row(db.sessions.get(made)!.title).classList.contains('selected')).toBe(true));
    expect(get(s.currentSessionId)).toBe(made);
    await waitFor(() => expect(shownText()).toContain('Erste Frage im Projekt'));

    host.emit('agent-started', { id: 'main-1', type: 'main', sessionId: made });
    host.emit('claude-text', { text: 'Die Antwort' });
    result(db, made, { cost: 0.01, tokens: { input: 50, output: 7 }, model: 'claude-x', text: '' });
    host.emit('agent-stopped', { id: 'main-1', sessionId: made });
    host.emit('all-stopped');
    await waitFor(() => expect(db.messages.map((m) => [m.session_id, m.role, m.content])).toEqual([
      [made, 'user', 'Erste Frage im Projekt'],
      [made, 'assistant', 'Die Antwort']
    ]));
    await waitFor(() => expect(row(db.sessions.get(made)!.title).querySelector('.meta')?.textContent).toContain('1 Nachrichten'));
    expect(get(s.sessionStats)).toEqual({ totalTokensIn: 50, totalTokensOut: 7, totalCost: 0.01, messageCount: 1 });

    await sendText('Zweite Frage');
    await waitFor(() => expect(argsOf('send_message')).toHaveLength(2));
    expect(argsOf('send_message')[1]).toEqual({ message: 'Zweite Frage', sessionId: made });
    expect(argsOf('create_session')).toHaveLength(1);
    expect(host.commands()).not.toContain('update_session_stats');
    expect(host.commands()).not.toContain('set_claude_session_id');
  });

  it.each([
    ['the quick action "Neue Session"', 'quick'],
    ['the list\'s "+ Neu"', 'list']
  ])('%s makes the session in the chosen project and the list selects it', async (_, how) => {
    const db = storeHost([record('p-alt', { working_dir: '/mnt/proj' })]);
    await mainWindow();
    await fireEvent.click(screen.getByRole('button', { name: 'Projekt wählen' }));
    await fireEvent.click(screen.getByRole('option'));
    await waitFor(() => expect(row('Titel p-alt').classList.contains('selected')).toBe(true));
    if (how === 'quick') {
      const { QUICK_ACTIONS, runQuickAction } = await import('$lib/state/quickActions');
      await runQuickAction(QUICK_ACTIONS.find((a) => a.id === 'new-session')!);
    } else {
      await fireEvent.click(screen.getByRole('button', { name: '+ Neu' }));
      await fireEvent.click(screen.getByRole('button', { name: 'Erstellen' }));
    }
    await waitFor(() => expect(argsOf('create_session')).toHaveLength(1));
    expect(argsOf('create_session')[0].workingDir).toBe('/mnt/proj');
    const made = db.sessions.get('neu-1')!;
    await waitFor(() => expect(row(made.title).classList.contains('selected')).toBe(true));
    expect(get(s.currentSessionId)).toBe('neu-1');
    expect(row('Titel p-alt').classList.contains('selected')).toBe(false);
  });
});

describe('a switch during a turn', () => {
  it('keeps the turn with the session it was sent from, whatever is shown meanwhile', async () => {
    const a = record('a', { title: 'Alpha', message_count: 2, token_input: 100, token_output: 10, cost_usd: 0.1 });
    const b = record('b', { title: 'Beta', message_count: 4, token_input: 400, token_output: 40, cost_usd: 0.4 });
    const db = storeHost([b, a], [msg('b1', 'b', 'user', 'Frage in Beta', 1), msg('b2', 'b', 'assistant', 'Antwort in Beta', 2)]);
    db.active = 'a';
    await mainWindow();
    await waitFor(() => expect(get(s.currentSessionId)).toBe('a'));

    await sendText('Frage in Alpha');
    await waitFor(() => expect(argsOf('send_message')).toEqual([{ message: 'Frage in Alpha', sessionId: 'a' }]));
    host.emit('agent-started', { id: 'main-1', type: 'main', sessionId: 'a' });
    host.emit('claude-text', { text: 'Erster Teil. ' });
    await waitFor(() => expect(shownText()).toContain('Erster Teil.'));
    expect(get(s.isProcessing)).toBe(true);

    // To Beta while the turn runs: Beta shows its own messages, and no working state.
    await fireEvent.click(row('Beta'));
    await waitFor(() => expect(shownText()).toContain('Antwort in Beta'));
    host.emit('claude-text', { text: 'Zweiter Teil.' });
    host.emit('tool-start', { id: 't1', tool: 'Read', input: { file_path: '/x' }, sessionId: 'a' });
    host.emit('tool-end', { id: 't1', tool: 'Read', success: true, output: 'x', sessionId: 'a' });
    await settle();
    expect(shownText()).not.toContain('Teil');
    expect(get(s.isProcessing)).toBe(false);
    expect(document.querySelector('.working')).toBeNull();
    expect(get(s.messages).some((m) => m.toolCalls?.length)).toBe(false);

    // Back to Alpha while it runs: its answer streams on screen again.
    await fireEvent.click(row('Alpha'));
    await waitFor(() => expect(shownText()).toContain('Erster Teil. Zweiter Teil.'));
    expect(shownText()).toContain('Frage in Alpha');
    expect(get(s.isProcessing)).toBe(true);
    expect(get(s.messages).at(-1)?.toolCalls?.map((c) => c.status)).toEqual(['done']);

    // To Beta again; the result arrives there.
    await fireEvent.click(row('Beta'));
    await waitFor(() => expect(shownText()).toContain('Antwort in Beta'));
    host.reset();
    result(db, 'a', { cost: 0.05, tokens: { input: 20, output: 5 }, model: 'claude-x', text: '' });
    host.emit('agent-stopped', { id: 'main-1', sessionId: 'a' });
    host.emit('all-stopped');
    await waitFor(() => expect(argsOf('get_session')).toEqual([{ id: 'a' }]));
    expect(argsOf('save_message').map((x) => [x.message.session_id, x.message.role, x.message.content])).toEqual([
      ['a', 'assistant', 'Erster Teil. Zweiter Teil.']
    ]);
    // Beta's figures and view stay; Alpha's row shows what the host stored.
    expect(get(s.sessionStats)).toEqual({ totalTokensIn: 400, totalTokensOut: 40, totalCost: 0.4, messageCount: 4 });
    expect(get(s.contextUsage).inputTokens).not.toBe(20);
    expect(shownText()).not.toContain('Teil');
    await waitFor(() => expect(row('Alpha').querySelector('.meta')?.textContent).toContain('3 Nachrichten'));

    // Back to Alpha after the turn: the stored answer, once.
    await fireEvent.click(row('Alpha'));
    await waitFor(() => expect(shownText()).toContain('Erster Teil. Zweiter Teil.'));
    expect(get(s.messages).filter((m) => m.role === 'assistant').map((m) => m.content)).toEqual(['Erster Teil. Zweiter Teil.']);
    expect(get(s.sessionStats)).toMatchObject({ totalTokensIn: 120, totalTokensOut: 15, messageCount: 3 });
    expect(get(s.sessionStats).totalCost).toBeCloseTo(0.15);
    expect(get(s.isProcessing)).toBe(false);
  });

  it('an answer shown again gets back the checkpoints that can still be set back', async () => {
    const db = storeHost([record('b', { title: 'Beta' }), record('a', { title: 'Alpha' })]);
    db.active = 'a';
    let rows = [{ tool_id: 't1', tool_name: 'Edit', file_path: '/a.ts', status: 'completed', created_at: '', has_diff: true }];
    host.script.list_checkpoints = () => rows;
    await mainWindow();
    await waitFor(() => expect(get(s.currentSessionId)).toBe('a'));
    await sendText('Ändere a');
    await waitFor(() => expect(argsOf('send_message')).toHaveLength(1));
    host.emit('agent-started', { id: 'm1', type: 'main', sessionId: 'a' });
    host.emit('tool-start', { id: 't1', tool: 'Edit', input: { file_path: '/a.ts' }, sessionId: 'a' });
    host.emit('file-change', { toolId: 't1', tool: 'Edit', filePath: '/a.ts', contentBefore: '', contentAfter: 'x', sessionId: 'a' });
    host.emit('claude-text', { text: 'Geändert.' });
    result(db, 'a', { text: '' });
    host.emit('agent-stopped', { id: 'm1', sessionId: 'a' });
    const rewind = async () => {
      await waitFor(() => expect(shownText()).toContain('Geändert.'));
      return screen.getByText('↶') as HTMLButtonElement;
    };
    expect((await rewind()).disabled).toBe(false);

    for (const [status, disabled] of [['completed', false], ['rejected', true]] as const) {
      rows = [{ ...rows[0], status }];
      await fireEvent.click(row('Beta'));
      await waitFor(() => expect(get(s.currentSessionId)).toBe('b'));
      await fireEvent.click(row('Alpha'));
      await waitFor(() => expect(argsOf('list_checkpoints').at(-1)).toEqual({ sessionId: 'a' }));
      await waitFor(async () => expect((await rewind()).disabled).toBe(disabled));
    }
  });

  it('events that name a session which is not shown never change the shown list', async () => {
    const db = storeHost([record('b', { title: 'Beta' }), record('a', { title: 'Alpha' })]);
    db.active = 'b';
    await mainWindow();
    await waitFor(() => expect(get(s.currentSessionId)).toBe('b'));
    s.addMessage('user', 'in Beta');
    host.emit('tool-start', { id: 'fremd', tool: 'Bash', input: { command: 'ls' }, sessionId: 'a' });
    host.emit('file-change', { toolId: 'fremd', tool: 'Edit', filePath: '/a.ts', contentBefore: '', contentAfter: 'x', sessionId: 'a' });
    await settle();
    expect(get(s.messages).map((m) => m.content)).toEqual(['in Beta']);
  });
});

describe('the detached chat window', () => {
  it("follows the main window's choice and makes its sessions in the main window's project", async () => {
    const a = record('a', { title: 'Alpha', working_dir: '/mnt/proj' });
    const b = record('b', { title: 'Beta', working_dir: '/mnt/proj', message_count: 2 });
    const db = storeHost([a, b], [msg('a1', 'a', 'user', 'Alpha-Frage', 1), msg('b1', 'b', 'user', 'Beta-Frage', 2)], 'chat-detached');
    const asked: unknown[] = [];
    host.script['plugin:event|emit'] = (args: { event: string; payload: unknown }) => {
      if (args.event === 'session-sync') asked.push(args.payload);
      setTimeout(() => host.emit(args.event, args.payload), 0);
      return null;
    };
    render(DetachedChatPage);
    await s.setupEventListeners();
    await waitFor(() => expect(screen.getByText('Alpha-Frage')).toBeTruthy());
    // It asked the main window which session its list shows.
    await waitFor(() => expect(asked).toEqual([null]));

    // The main window's list shows Beta: so does this window.
    host.emit('session-selected', { id: 'b', project: { id: 'pr', name: 'Projekt', working_dir: '/mnt/proj' } });
    await waitFor(() => expect(screen.getByText('Beta-Frage')).toBeTruthy());
    expect(screen.queryByText('Alpha-Frage')).toBeNull();
    expect(get(s.currentSessionId)).toBe('b');
    expect(get(s.sessionStats).messageCount).toBe(2);

    // An answer to its question with no choice keeps it where it is.
    host.emit('session-selected', { id: null, project: null, asked: true });
    await settle();
    expect(get(s.currentSessionId)).toBe('b');

    // The list of an empty project: nothing shown; the first message makes the session there.
    host.emit('session-selected', { id: null, project: { id: 'pr', name: 'Projekt', working_dir: '/mnt/proj' } });
    await waitFor(() => expect(get(s.currentSessionId)).toBeNull());
    const created: unknown[] = [];
    host.script['plugin:event|emit'] = (args: { event: string; payload: unknown }) => {
      if (args.event === 'session-created') created.push(args.payload);
      return null;
    };
    await sendText('Frage aus dem Chat-Fenster');
    await waitFor(() => expect(argsOf('send_message')).toHaveLength(1));
    expect(argsOf('create_session')).toEqual([{ title: expect.stringMatching(/^Session /), workingDir: '/mnt/proj' }]);
    expect(created).toEqual([{ id: 'neu-1' }]);
    expect(argsOf('send_message')[0].sessionId).toBe('neu-1');
    expect(db.messages.at(-1)).toMatchObject({ session_id: 'neu-1', content: 'Frage aus dem Chat-Fenster' });
  });

  it('the main window answers the question and selects a session the detached window made', async () => {
    const old = record('old', { title: 'Alt' });
    const db = storeHost([old]);
    const said: { event: string; payload: any }[] = [];
    host.script['plugin:event|emit'] = (args: { event: string; payload: unknown }) => {
      said.push({ event: args.event, payload: args.payload });
      return null;
    };
    render(SessionList);
    await waitFor(() => expect(row('Alt').classList.contains('selected')).toBe(true));
    await waitFor(() => expect(host.listens.map((l) => l.event)).toContain('session-sync'));
    said.length = 0;
    host.emit('session-sync', null);
    expect(said).toEqual([{ event: 'session-selected', payload: { id: 'old', project: null, asked: true } }]);

    // The detached window made a session; the host's active one is still the old.
    const made = record('aus-fenster', { title: 'Aus dem Fenster' });
    db.sessions.set(made.id, made);
    said.length = 0;
    host.emit('session-created', { id: made.id });
    await waitFor(() => expect(row('Aus dem Fenster').classList.contains('selected')).toBe(true));
    expect(argsOf('resume_session')).toEqual([{ id: made.id }]);
    expect(said.filter((x) => x.event === 'session-selected').map((x) => x.payload.id)).toEqual([made.id]);
  });
});
