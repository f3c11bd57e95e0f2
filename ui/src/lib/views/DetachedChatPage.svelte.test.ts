import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import * as s from '../../../test/state';
import DetachedChatPage from './DetachedChatPage.svelte';
import ChatPanel from './ChatPanel.svelte';
import { QUICK_ACTIONS, runQuickAction } from '$lib/state/quickActions';
import { composerImages } from '$lib/chat/attachments';

let host: MockHost;

const record = (id: string, role: string, content: string, minute: number): s.ChatMessageRecord => ({
  id,
  session_id: 'sess-7',
  role,
  content,
  model: null,
  agent_id: null,
  timestamp: `2026-12-16T10:${String(minute).padStart(2, '0')}:00.000Z`
});

async function mount(script: Record<string, unknown>, label?: string) {
  host = installMockHost(window, { script, label });
  render(DetachedChatPage);
  await waitFor(() => expect(host.listens.map((l) => l.event)).toContain('clipboard-changed'));
}
const callsOf = (cmd: string) => host.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

beforeEach(() => {
  s.messages.set([]);
  s.currentSessionId.set(null);
  document.documentElement.classList.remove('detached-window');
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  delete window.__TW_WINDOW_LABEL__;
  composerImages.set([]);
});

describe('DetachedChatPage', () => {
  it("loads the active session's messages, oldest first, beside those already there", async () => {
    s.messages.set([{ id: 'live', role: 'assistant', content: 'gerade gestreamt', timestamp: new Date('2026-12-16T10:05:00Z') }]);
    await mount({
      get_active_session: { id: 'sess-7', title: 'Plan', token_input: 0, token_output: 0, cost_usd: 0, message_count: 2 },
      load_messages: [record('m2', 'assistant', 'Zweite Antwort', 9), record('m1', 'user', 'Erste Frage', 1)]
    });
    await waitFor(() => expect(get(s.messages).map((m) => m.id)).toEqual(['m1', 'live', 'm2']));
    expect(get(s.currentSessionId)).toBe('sess-7');
    expect(callsOf('load_messages')).toEqual([{ sessionId: 'sess-7', limit: 31 }]);
    expect(console.log).toHaveBeenCalledWith('💬 Chat-Window: 2 Nachrichten geladen');
    expect(document.documentElement.classList.contains('detached-window')).toBe(true);
    expect(await screen.findByText('Erste Frage')).toBeTruthy();
  });

  it('without an active session or when loading fails it shows the panel with what it has', async () => {
    await mount({ get_active_session: null });
    await waitFor(() => expect(callsOf('get_active_session').length).toBeGreaterThan(0));
    expect(callsOf('load_messages')).toEqual([]);
    expect(get(s.currentSessionId)).toBeNull();

    await mount({ get_active_session: { id: 'sess-7' }, load_messages: { $reject: 'Datenbank gesperrt' } });
    await waitFor(() =>
      expect(console.warn).toHaveBeenCalledWith('Chat-Window: Session laden fehlgeschlagen:', expect.anything())
    );
    expect(get(s.messages)).toEqual([]);
  });

  it('its panel has a drawn icon button to go back; the main window\'s panel has one to detach', async () => {
    await mount({ get_active_session: null });
    const back = screen.getByRole('button', { name: 'Zurück ins Hauptfenster' });
    // Drawn as an icon: no character that the window's fonts may lack.
    expect([back.textContent?.trim(), back.querySelectorAll('svg').length]).toEqual(['', 1]);
    expect(screen.queryByRole('button', { name: 'Chat herauslösen' })).toBeNull();
    await fireEvent.click(back);
    await waitFor(() => expect(callsOf('chat_window_close')).toEqual([{}]));

    document.body.innerHTML = '';
    host = installMockHost(window, { script: {} });
    render(ChatPanel);
    const out = await screen.findByRole('button', { name: 'Chat herauslösen' });
    expect([out.textContent?.trim(), out.querySelectorAll('svg').length]).toEqual(['', 1]);
    await fireEvent.click(out);
    await waitFor(() => expect(callsOf('chat_window_open')).toEqual([{}]));
  });

  it('its chat takes a screenshot sent to the chat, as the chat of the window that holds it', async () => {
    const shot = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==';
    await mount({ get_active_session: null }, 'chat-detached');
    host.emit('screenshot-to-chat', { image: shot });
    await waitFor(() => expect(screen.getByAltText('Angehängtes Bild 1').getAttribute('src')).toBe(shot));
  });

  it('the quick action "Chat herauslösen" detaches; a failure is only logged', async () => {
    const action = QUICK_ACTIONS.find((a) => a.label === 'Chat herauslösen')!;
    expect([action.description, action.icon, action.category]).toEqual(['Chat in separatem Fenster öffnen', '🪟', 'navigation']);
    host = installMockHost(window, { script: { chat_window_open: { $reject: 'Fenster chat-detached konnte nicht erstellt werden' } } });
    await runQuickAction(action);
    expect(callsOf('chat_window_open')).toEqual([{}]);
    expect(console.error).toHaveBeenCalledWith('Quick-Action invoke failed:', expect.anything());
  });

  it('shows the cards of the calls waiting in the session it shows, once that session is known', async () => {
    s.waitingPermissions.set([]);
    await mount({ get_active_session: { id: 'sess-7', title: 'Plan' }, load_messages: [] }, 'chat-detached');
    s.waitingPermissions.set([
      s.readRequest({ toolId: 't1', sessionId: 'sess-7', tool: 'Bash', command: 'make', risk: 'critical' })!,
      s.readRequest({ toolId: 't2', sessionId: 'sess-8', tool: 'Write' })!
    ]);
    await waitFor(() => expect([...document.querySelectorAll<HTMLElement>('.permission-card')].map((c) => c.dataset.toolId)).toEqual(['t1']));
    expect(document.querySelector('.permission-card .perm-risk')?.textContent).toBe('Risiko: kritisch');
    s.waitingPermissions.set([]);
    await waitFor(() => expect(document.querySelector('.permission-card')).toBeNull());
  });
});
