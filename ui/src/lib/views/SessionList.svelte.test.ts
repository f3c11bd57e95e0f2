import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import * as s from '../../../test/state';
import SessionList from './SessionList.svelte';
import type { ProjectRecord, SessionRecord } from '$lib/state/session.svelte';

let host: MockHost;

function session(id: string, extra: Partial<SessionRecord> = {}): SessionRecord {
  return {
    id,
    claude_session_id: null,
    title: `Titel ${id}`,
    working_dir: null,
    message_count: 2,
    token_input: 10,
    token_output: 5,
    cost_usd: 0,
    status: 'active',
    created_at: new Date().toISOString(),
    updated_at: new Date().toISOString(),
    last_message: null,
    ...extra
  };
}

function project(id: string, dir: string): ProjectRecord {
  return { id, name: id, working_dir: dir, claude_md_path: null, description: null, last_used: '', created_at: '', session_count: 0 };
}

const callsOf = (cmd: string) => host.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const commands = () => host.commands();

async function mount(script: Record<string, unknown>) {
  host = installMockHost(window, { script });
  render(SessionList);
  await waitFor(() => expect(screen.queryByText('Lade Sessions...')).toBeNull());
}

beforeEach(() => {
  s.currentSessionId.set(null);
  s.messages.set([]);
  s.waitingPermissions.set([]);
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('SessionList', () => {
  it('shows the empty text and creates an untitled session with the date title', async () => {
    const created = session('neu');
    let made = false;
    await mount({
      list_projects: [],
      list_sessions: () => (made ? [created] : []),
      get_active_session: () => (made ? created : null),
      create_session: () => ((made = true), created)
    });
    expect(screen.getByText('Keine Sessions vorhanden.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Erste Session starten' }));
    const title = screen.getByPlaceholderText('Session-Titel (optional)') as HTMLInputElement;
    await fireEvent.input(title, { target: { value: '   ' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Erstellen' }));
    const d = new Date();
    await waitFor(() =>
      expect(callsOf('create_session')).toEqual([{ title: `Session ${d.getDate()}.${d.getMonth() + 1}.${d.getFullYear()}`, workingDir: null }])
    );
    expect(get(s.currentSessionId)).toBe('neu');
    expect(get(s.sessionStats)).toEqual({ totalTokensIn: 10, totalTokensOut: 5, totalCost: 0, messageCount: 2 });
    // The list follows on "session-created" and shows the new session selected.
    const row = await screen.findByText('Titel neu');
    expect(row.closest('.session-row')?.classList.contains('selected')).toBe(true);
  });

  it('lists rows with marks, costs and times, and a row click resumes before loading messages', async () => {
    const a = session('a', { cost_usd: 0.004, title: 'Alpha' });
    const b = session('b', { claude_session_id: 'c1', cost_usd: 1.5, title: 'Beta', updated_at: new Date(Date.now() - 90_000).toISOString() });
    const c = session('c', { cost_usd: 0, title: 'Gamma', message_count: 7, token_input: 700, cost_usd_: undefined } as never);
    await mount({ list_projects: [], list_sessions: [a, b, c], get_active_session: a, resume_session: (args: { id: string }) => [a, b, c].find((x) => x.id === args.id), load_messages: [] });
    const rows = screen.getAllByRole('button').filter((el) => el.classList.contains('session-row'));
    expect(rows.map((r) => r.querySelector('.mark')?.textContent)).toEqual(['🟢', '⏸️', '⚪']);
    expect(rows.map((r) => r.querySelector('.meta')?.textContent)).toEqual(['2 Nachrichten · 0.4¢', '2 Nachrichten · 1,50$', '7 Nachrichten ']);
    expect(rows[1].querySelector('.time')?.textContent).toBe('vor 1 Min');
    // The host already had "a" active: no resume at load.
    expect(callsOf('resume_session')).toEqual([]);

    host.reset();
    s.messages.set([{ id: 'old', role: 'user', content: 'von a', timestamp: new Date() }]);
    await fireEvent.click(rows[2]);
    await waitFor(() => expect(commands()).toEqual(['resume_session', 'load_messages']));
    expect(callsOf('load_messages')).toEqual([{ sessionId: 'c', limit: 31 }]);
    expect(get(s.messages)).toEqual([]);
    expect(get(s.currentSessionId)).toBe('c');
    expect(get(s.sessionStats).totalTokensIn).toBe(700);

    host.reset();
    await fireEvent.click(rows[2]); // the selected row: nothing
    expect(commands()).toEqual([]);
  });

  it('a project that excludes the active session selects its newest session and resumes it', async () => {
    const other = session('other', { working_dir: '/elsewhere' });
    const p1 = session('p1', { working_dir: '/mnt/proj' });
    const p2 = session('p2', { working_dir: '/mnt/proj' });
    await mount({
      list_projects: [project('proj', '/mnt/proj')],
      list_sessions: (args: { workingDir?: string }) => (args.workingDir ? [p1, p2] : [other, p1, p2]),
      get_active_session: other,
      switch_project: project('proj', '/mnt/proj'),
      resume_session: p1,
      load_messages: [{ id: 'm1', session_id: 'p1', role: 'user', content: 'hallo', model: null, agent_id: null, timestamp: '2026-01-01T00:00:00Z' }]
    });
    s.messages.set([{ id: 'x', role: 'user', content: 'aus other', timestamp: new Date() }]);
    host.reset();
    await fireEvent.click(screen.getByRole('button', { name: 'Projekt wählen' }));
    await fireEvent.click(screen.getByRole('option'));
    // The project's sessions are read beside the switch; the active session only after it (the switch may end it).
    await waitFor(() => expect(commands()).toEqual(['list_sessions', 'switch_project', 'get_active_session', 'resume_session', 'load_messages']));
    expect(callsOf('list_sessions')).toEqual([{ limit: 50, workingDir: '/mnt/proj' }]);
    expect(callsOf('resume_session')).toEqual([{ id: 'p1' }]);
    expect(get(s.currentSessionId)).toBe('p1');
    // The rows come once the Markdown renderer is there.
    await waitFor(() => expect(get(s.messages).map((m) => m.id)).toEqual(['m1']));
  });

  it('adds a project through the folder picker and switches to it; Anlegen waits for both fields', async () => {
    let projects: ProjectRecord[] = [];
    await mount({
      list_projects: () => projects,
      list_sessions: [],
      get_active_session: null,
      'plugin:dialog|open': '/mnt/data/alpha/',
      save_project: (args: { project: ProjectRecord }) => {
        projects = [args.project];
        return null;
      },
      switch_project: (args: { projectId: string }) => projects.find((p) => p.id === args.projectId)
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Projekt wählen' }));
    await fireEvent.click(screen.getByRole('button', { name: '+ Projekt hinzufügen' }));
    const anlegen = screen.getByRole('button', { name: 'Anlegen' }) as HTMLButtonElement;
    expect(anlegen.disabled).toBe(true);
    await fireEvent.keyDown(screen.getByPlaceholderText('Projektname'), { key: 'Enter' });
    expect(callsOf('save_project')).toEqual([]);

    await fireEvent.click(screen.getByRole('button', { name: 'Verzeichnis wählen' }));
    await waitFor(() => expect((screen.getByPlaceholderText('Projektname') as HTMLInputElement).value).toBe('alpha'));
    expect(callsOf('plugin:dialog|open')).toEqual([
      { options: { directory: true, multiple: false, title: 'Projektverzeichnis wählen', defaultPath: '/mnt' } }
    ]);
    expect(anlegen.disabled).toBe(false);
    await fireEvent.click(anlegen);
    await waitFor(() => expect(screen.getByText('alpha', { selector: '.project-name' })).toBeTruthy());
    const saved = callsOf('save_project')[0].project as ProjectRecord;
    expect(saved).toMatchObject({ name: 'alpha', working_dir: '/mnt/data/alpha/', claude_md_path: null, description: null, session_count: 0 });
    expect(saved.created_at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(callsOf('switch_project')).toEqual([{ projectId: saved.id }]);
  });

  it('after a restart shows the project chosen last, with its sessions', async () => {
    s.currentProject.set(null);
    const mine = session('mine', { working_dir: '/mnt/b' });
    await mount({
      list_projects: [project('a', '/mnt/a'), project('b', '/mnt/b')],
      get_setting: (args: { key: string }) => (args.key === 'current_project_id' ? 'b' : null),
      list_sessions: (args: { workingDir?: string }) => (args.workingDir === '/mnt/b' ? [mine] : []),
      get_active_session: mine,
      load_messages: []
    });
    await waitFor(() => expect(screen.getByText('b', { selector: '.project-name' })).toBeTruthy());
    expect(callsOf('get_setting')).toEqual([{ key: 'current_project_id' }]);
    expect(callsOf('list_sessions')).toEqual([{ limit: 50, workingDir: '/mnt/b' }]);
    expect(get(s.currentSessionId)).toBe('mine');

    // A project removed meanwhile is not brought back.
    document.body.innerHTML = '';
    s.currentProject.set(null);
    await mount({ list_projects: [project('a', '/mnt/a')], get_setting: 'b', list_sessions: [], get_active_session: null });
    expect(screen.getByText('Kein Projekt')).toBeTruthy();
  });

  it('asks its start-up questions that need no answer before them together, in the order it reads them', async () => {
    s.currentProject.set(null);
    const mine = session('mine', { working_dir: '/mnt/b' });
    // Each first question is answered only once the second is asked: asked one after the other, nothing would show.
    let askedSetting!: () => void;
    let askedActive!: () => void;
    const setting = new Promise<void>((r) => (askedSetting = r));
    const active = new Promise<void>((r) => (askedActive = r));
    await mount({
      list_projects: () => setting.then(() => [project('a', '/mnt/a'), project('b', '/mnt/b')]),
      get_setting: () => (askedSetting(), 'b'),
      list_sessions: (args: { workingDir?: string }) => active.then(() => (args.workingDir === '/mnt/b' ? [mine] : [])),
      get_active_session: () => (askedActive(), mine),
      load_messages: []
    });
    expect(commands().slice(0, 4)).toEqual(['list_projects', 'get_setting', 'list_sessions', 'get_active_session']);
    expect(callsOf('list_sessions')).toEqual([{ limit: 50, workingDir: '/mnt/b' }]);
    await waitFor(() => expect(get(s.currentSessionId)).toBe('mine'));
  });

  it('refuses a .git folder from the picker, and shows the host\'s refusal of a project', async () => {
    s.currentProject.set(null);
    await mount({
      list_projects: [],
      list_sessions: [],
      get_active_session: null,
      'plugin:dialog|open': '/mnt/data/alpha/.git',
      save_project: { $reject: 'Datenbank gesperrt' }
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Projekt wählen' }));
    await fireEvent.click(screen.getByRole('button', { name: '+ Projekt hinzufügen' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Verzeichnis wählen' }));
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe(
      'Kein Projektordner: /mnt/data/alpha/.git ist ein .git-Ordner oder liegt in einem. Bitte den Ordner des Projekts selbst wählen.'
    );
    expect((screen.getByPlaceholderText('Verzeichnis wählen...') as HTMLInputElement).value).toBe('');
    expect((screen.getByRole('button', { name: 'Anlegen' }) as HTMLButtonElement).disabled).toBe(true);

    host.answer('plugin:dialog|open', '/mnt/data/alpha');
    await fireEvent.click(screen.getByRole('button', { name: 'Verzeichnis wählen' }));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    await fireEvent.click(screen.getByRole('button', { name: 'Anlegen' }));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Datenbank gesperrt'));
  });

  it('deleting the selected session empties the chat and reloads; removing the current project shows "Kein Projekt"', async () => {
    const a = session('a', { working_dir: '/p/q/r' });
    await mount({
      list_projects: [project('pr', '/p/q/r')],
      list_sessions: [a],
      get_active_session: a,
      switch_project: project('pr', '/p/q/r'),
      load_messages: []
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Projekt wählen' }));
    await fireEvent.click(screen.getByRole('option'));
    await waitFor(() => expect(screen.getByText('.../r')).toBeTruthy());
    s.messages.set([{ id: 'x', role: 'user', content: 'weg', timestamp: new Date() }]);
    host.answer('list_sessions', []);
    host.answer('get_active_session', null);
    await fireEvent.click(screen.getByRole('button', { name: 'Session löschen' }));
    await waitFor(() => expect(screen.getByText('Keine Sessions vorhanden.')).toBeTruthy());
    expect(callsOf('delete_session')).toEqual([{ id: 'a' }]);
    expect(get(s.currentSessionId)).toBeNull();
    expect(get(s.messages)).toEqual([]);

    host.reset();
    await fireEvent.click(screen.getByRole('button', { name: 'Projekt wählen' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Projekt entfernen' }));
    await waitFor(() => expect(screen.getByText('Kein Projekt')).toBeTruthy());
    expect(commands()).toEqual(['delete_project', 'list_projects']);
  });

  it('reloads on session-created and stops listening when destroyed', async () => {
    host = installMockHost(window, { script: { list_projects: [], list_sessions: [], get_active_session: null } });
    const view = render(SessionList);
    await waitFor(() => expect(host.listens.map((l) => l.event)).toContain('session-created'));
    host.reset();
    host.emit('session-created', { id: 'x' });
    await waitFor(() => expect(commands()).toEqual(['list_sessions', 'get_active_session']));
    view.unmount();
    host.reset();
    host.emit('session-created', { id: 'y' });
    await new Promise((r) => setTimeout(r, 10));
    expect(commands()).toEqual([]);
  });

  it('marks a session whose call waits for the user while another is shown', async () => {
    const a = session('a');
    const b = session('b');
    await mount({ list_projects: [], list_sessions: [a, b], get_active_session: a, load_messages: [] });
    const waitingMark = () =>
      [...document.querySelectorAll<HTMLElement>('.session-row')].map((r) => [r.dataset.sessionId, r.querySelector('.perm-waiting')?.getAttribute('title') ?? null]);
    expect(waitingMark()).toEqual([['a', null], ['b', null]]);
    s.waitingPermissions.set([s.readRequest({ toolId: 't1', sessionId: 'b' })!, s.readRequest({ toolId: 't2', sessionId: 'a' })!]);
    // The shown session says so in its chat; only the other one is marked.
    await waitFor(() => expect(waitingMark()).toEqual([['a', null], ['b', 'Wartet auf Freigabe']]));
    expect(document.querySelector('.perm-waiting')?.textContent).toBe('⏳');
    s.waitingPermissions.set([]);
    await waitFor(() => expect(waitingMark()).toEqual([['a', null], ['b', null]]));
  });

  it('shows a page of sessions and reaches older ones page by page, each once, in the project chosen', async () => {
    const all = Array.from({ length: 120 }, (_, i) => session(`s${i}`, { working_dir: '/mnt/p' }));
    let moved = false;
    const page = (args: { limit: number; offset?: number; workingDir?: string }) => {
      // Between the pages a session of another window takes the top: the shift must not show one twice.
      const order = moved ? [session('anderswo', { working_dir: '/mnt/p' }), ...all] : all;
      return order.slice(args.offset ?? 0, (args.offset ?? 0) + args.limit);
    };
    await mount({
      list_projects: [project('p', '/mnt/p')],
      get_setting: 'p',
      list_sessions: page,
      get_active_session: all[0],
      load_messages: []
    });
    const rows = () => [...document.querySelectorAll<HTMLElement>('.session-row')].map((r) => r.dataset.sessionId);
    await waitFor(() => expect(rows()).toHaveLength(50));
    moved = true;
    await fireEvent.click(screen.getByRole('button', { name: 'Ältere Sessions laden' }));
    await waitFor(() => expect(rows()).toHaveLength(99));
    expect(rows().slice(49, 51)).toEqual(['s49', 's50']);
    await fireEvent.click(screen.getByRole('button', { name: 'Ältere Sessions laden' }));
    await waitFor(() => expect(rows()).toHaveLength(120));
    expect(new Set(rows()).size).toBe(120);
    expect(rows().slice(0, 50)).toEqual(all.slice(0, 50).map((x) => x.id));
    // The last page came short: nothing more to ask for.
    expect(screen.queryByRole('button', { name: 'Ältere Sessions laden' })).toBeNull();
    expect(callsOf('list_sessions')).toEqual([
      { limit: 50, workingDir: '/mnt/p' },
      { limit: 50, offset: 50, workingDir: '/mnt/p' },
      { limit: 50, offset: 99, workingDir: '/mnt/p' }
    ]);
  });
});
