import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { get } from 'svelte/store';
import Shell from '../../../test/Shell.svelte';
import { installMockHost, type MockHost, type ScriptEntry } from '../../../test/mockHost.js';
import * as s from '../../../test/state';

let host: MockHost;
const STARTUP = ['get_current_version', 'get_current_model', 'get_agent_mode', 'init_sticky_context', 'get_active_session'];

async function mount(script: Record<string, ScriptEntry> = {}, label?: string) {
  host = installMockHost(window, { script, label });
  const view = render(Shell);
  await waitFor(() => expect(console.log).toHaveBeenCalledWith('✅ Event-Listener initialisiert'));
  await new Promise((r) => setTimeout(r, 0));
  return view;
}

function resetStores() {
  s.isProcessing.set(false);
  s.currentModel.set('');
  s.agentMode.set('solo');
  s.currentSessionId.set(null);
  s.sessionStats.set({ totalTokensIn: 0, totalTokensOut: 0, totalCost: 0, messageCount: 0 });
  s.contextUsage.set({ inputTokens: 0, outputTokens: 0, contextLimit: 200000 });
  s.processingPhase.set('idle');
  s.stickyContextStatus.set(null);
  s.resetConversation();
  s.waitingPermissions.set([]);
}

const text = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();

beforeEach(() => {
  resetStores();
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  delete window.__TW_WINDOW_LABEL__;
});

describe('start-up', () => {
  it('runs its steps in order and loads the active session', async () => {
    await mount({
      get_current_version: '0.1.0',
      get_current_model: 'claude-opus-4',
      get_agent_mode: 'handlanger',
      init_sticky_context: { loaded: true, entries: 3, estimated_tokens: 120, has_user_info: true, has_project: false, credentials_count: 1, rules_count: 2 },
      get_active_session: { id: 'sess-1', title: 'Alt', token_input: 11, token_output: 22, cost_usd: 0.5, message_count: 4 },
      load_messages: [{ id: 'm1', session_id: 'sess-1', role: 'user', content: 'hi', model: null, agent_id: null, timestamp: '2026-01-01T00:00:00Z' }]
    });
    expect(host.commands()).toEqual(['load_monitor_events', 'rebuild_messages_fts', 'get_pending_permissions', ...STARTUP, 'load_messages']);
    expect(host.calls.at(-1)?.args).toEqual({ sessionId: 'sess-1', limit: 31 });
    expect(screen.getByTitle('App-Version').textContent).toBe('v0.1.0');
    expect(get(s.currentModel)).toBe('claude-opus-4');
    expect(get(s.agentMode)).toBe('handlanger');
    expect(get(s.stickyContextStatus)).toEqual({ loaded: true, entries: 3, estimatedTokens: 120, hasUserInfo: true, hasProject: false, credentialsCount: 1, rulesCount: 2 });
    expect(get(s.currentSessionId)).toBe('sess-1');
    expect(get(s.sessionStats)).toEqual({ totalTokensIn: 11, totalTokensOut: 22, totalCost: 0.5, messageCount: 4 });
    // The rows come once the Markdown renderer is there (it loads while the page is read).
    await waitFor(() => expect(get(s.messages).map((m) => m.id)).toEqual(['m1']));
    expect(screen.getByText('Inhalt')).toBeTruthy();
  });

  it('a failing step does not stop the later ones; a failing version shows "vdev" in italics', async () => {
    await mount({
      get_current_version: { $reject: 'kaputt' },
      get_current_model: { $reject: 'kein Modell' },
      get_agent_mode: 'experten',
      get_active_session: { id: 's2', title: 'T', token_input: 1, token_output: 2, cost_usd: 0, message_count: 0 }
    });
    expect(host.commands()).toEqual(['load_monitor_events', 'rebuild_messages_fts', 'get_pending_permissions', ...STARTUP, 'load_messages']);
    expect(console.warn).toHaveBeenCalledWith('Modell konnte nicht geladen werden:', 'kein Modell');
    const badge = screen.getByTitle('App-Version');
    expect(badge.textContent).toBe('vdev');
    expect(badge.classList.contains('dev')).toBe(true);
    expect(get(s.agentMode)).toBe('experten');
    expect(get(s.currentSessionId)).toBe('s2');
  });

  it('an empty version hides the badge; without a session nothing is loaded', async () => {
    await mount({ get_current_version: '' });
    expect(screen.queryByTitle('App-Version')).toBeNull();
    expect(get(s.currentSessionId)).toBeNull();
    expect(host.commands()).not.toContain('load_messages');
  });

  it('a window other than the main one does not hand over the sticky context', async () => {
    await mount({}, 'presentation');
    expect(host.commands()).toEqual(['load_monitor_events', 'get_current_version', 'get_current_model', 'get_agent_mode', 'get_active_session']);
  });

  it('runs nothing further when the listener setup is refused', async () => {
    host = installMockHost(window, { script: { 'plugin:event|listen': { $reject: 'not allowed by ACL' } } });
    render(Shell);
    await new Promise((r) => setTimeout(r, 20));
    expect(host.commands()).toEqual(['load_monitor_events', 'rebuild_messages_fts']);
    expect(screen.queryByTitle('App-Version')).toBeNull();
  });
});

describe('status bar', () => {
  it.each([
    [140000, '140.000 t (70%)', 'normal'],
    [142000, '142.000 t (71%)', 'warn'],
    [182000, '182.000 t (91%)', 'danger'],
    [999, '999 t (0%)', 'normal']
  ])('%i input tokens show "%s" in the %s tone', async (tokens, shown, tone) => {
    const { container } = await mount();
    s.contextUsage.update((c) => ({ ...c, inputTokens: tokens }));
    await waitFor(() => expect(text(container.querySelector('.context'))).toBe(shown));
    expect(container.querySelector('.context')?.getAttribute('data-tone')).toBe(tone);
  });

  it.each([
    [0.0042, '0.4 ¢'],
    [0.01, '0.010 $'],
    [0.1234, '0.123 $'],
    [0, null]
  ])('cost %d shows %s', async (cost, shown) => {
    await mount();
    s.sessionStats.update((st) => ({ ...st, totalCost: cost }));
    await waitFor(() => expect(screen.queryByTitle('Kosten dieser Session')?.textContent ?? null).toBe(shown));
  });

  it.each([
    ['claude-sonnet-4-20250514', 'experten', 'sonnet-4 · Experten'],
    ['gpt-x', 'auto', 'gpt-x · Auto'],
    ['claude-opus-4-2025', 'unbekannt', 'opus-4-2025 · Solo'],
    ['', 'handlanger', 'Handlanger']
  ])('model %j in mode %s shows "%s"', async (model, mode, shown) => {
    await mount();
    s.currentModel.set(model);
    s.agentMode.set(mode);
    await waitFor(() => expect(text(screen.getByTitle('Modus wechseln'))).toBe(shown));
  });

  it('the mode menu sets the mode at once and keeps it when the host refuses', async () => {
    await mount({ set_agent_mode: { $reject: 'nein' } });
    await fireEvent.click(screen.getByTitle('Modus wechseln'));
    const items = screen.getAllByRole('menuitemradio');
    expect(items.map((i) => i.textContent)).toEqual(['Solo', 'Handlanger', 'Experten', 'Auto']);
    expect(items[0].getAttribute('aria-checked')).toBe('true');
    await fireEvent.click(items[2]);
    expect(get(s.agentMode)).toBe('experten');
    expect(screen.queryByRole('menu')).toBeNull();
    await new Promise((r) => setTimeout(r, 0));
    expect(host.calls.at(-1)).toEqual({ cmd: 'set_agent_mode', args: { mode: 'experten' } });
    expect(console.debug).toHaveBeenCalledWith('set_agent_mode failed:', 'nein');
  });

  it.each([
    ['thinking', 'denkt'],
    ['tool-use', 'Tool'],
    ['idle', null]
  ])('phase %s shows %s', async (phase, shown) => {
    const { container } = await mount();
    s.processingPhase.set(phase as 'idle');
    await waitFor(() => expect(container.querySelector('.phase')?.textContent ?? null).toBe(shown));
  });
});

describe('a call waiting for the user', () => {
  const waiting = (toolId: string, sessionId: string | null, tool = 'Bash') =>
    s.readRequest({ toolId, sessionId, tool, command: 'make', risk: 'moderate', createdAt: 1 })!;

  it("the status says the shown session's agent waits, instead of its phase", async () => {
    const { container } = await mount();
    s.currentSessionId.set('s1');
    s.processingPhase.set('tool-use');
    s.waitingPermissions.set([waiting('t1', 's2')]);
    await waitFor(() => expect(text(container.querySelector('.phase'))).toBe('Tool'));
    s.waitingPermissions.set([waiting('t1', 's2'), waiting('t2', 's1', 'Write')]);
    await waitFor(() => expect(text(container.querySelector('.phase'))).toBe('Wartet auf deine Freigabe: Write'));
    expect(container.querySelector('.phase')?.classList.contains('waiting-permission')).toBe(true);
  });

  it('Escape that a card took does not stop the turn', async () => {
    await mount();
    host.reset();
    s.isProcessing.set(true);
    await waitFor(() => screen.getByLabelText('Aktive Agents stoppen'));
    const taken = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    taken.preventDefault();
    window.dispatchEvent(taken);
    await new Promise((r) => setTimeout(r, 0));
    expect(host.calls).toEqual([]);
    expect(get(s.isProcessing)).toBe(true);
  });
});

describe('stopping a turn', () => {
  it('Escape while a turn runs stops once; Escape when idle invokes nothing', async () => {
    await mount({ stop_all_agents: { $reject: 'Bridge weg' } });
    host.reset();
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(host.calls).toEqual([]);

    s.isProcessing.set(true);
    await waitFor(() => screen.getByLabelText('Aktive Agents stoppen'));
    await fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(get(s.isProcessing)).toBe(false));
    expect(host.commands()).toEqual(['stop_all_agents']);
    expect(console.error).toHaveBeenCalledWith('Fehler beim Stoppen:', 'Bridge weg');
    expect(screen.queryByLabelText('Aktive Agents stoppen')).toBeNull();
  });

  it('the stop button stops the turn; the training button opens the presentation', async () => {
    await mount();
    host.reset();
    s.isProcessing.set(true);
    const stop = await screen.findByLabelText('Aktive Agents stoppen');
    expect(stop.getAttribute('title')).toBe('Stopp (Esc) — beendet aktive Agenten, Session bleibt erhalten');
    await fireEvent.click(stop);
    await fireEvent.click(screen.getByLabelText('Schulungsmodus'));
    await waitFor(() => expect(host.commands()).toEqual(['stop_all_agents', 'presentation_open']));
    expect(get(s.isProcessing)).toBe(false);
  });
});
