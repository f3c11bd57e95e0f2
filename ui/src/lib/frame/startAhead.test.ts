import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render, screen, waitFor } from '@testing-library/svelte';
import { get } from 'svelte/store';
import Frame from '../../../test/Frame.svelte';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import * as s from '../../../test/state';
import { endAhead } from '$lib/host';
import { askStartAhead } from './startAhead';

let host: MockHost;

const session = { id: 'sess-1', title: 'Alt', working_dir: '/w/p', token_input: 0, token_output: 0, cost_usd: 0, message_count: 2 };
const rows = [
  { id: 'm1', session_id: 'sess-1', role: 'user', content: 'Frage?', model: null, agent_id: null, timestamp: '2026-01-01T00:00:00Z' },
  { id: 'm2', session_id: 'sess-1', role: 'assistant', content: 'Antwort', model: null, agent_id: null, timestamp: '2026-01-01T00:00:01Z' }
];

beforeEach(() => {
  s.resetConversation();
  s.currentSessionId.set(null);
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  endAhead();
  vi.restoreAllMocks();
});

const asked = (cmd: string) => host.calls.filter((c) => c.cmd === cmd);

describe('start-up questions asked ahead', () => {
  it('the main page takes the answers: every reading question of start-up goes out once, the page is read once', async () => {
    host = installMockHost(window, {
      script: {
        get_current_version: '0.1.0',
        get_current_model: 'claude-opus-4',
        get_agent_mode: 'solo',
        list_projects: [{ id: 'p1', name: 'Projekt', working_dir: '/w/p' }],
        get_setting: (args: Record<string, unknown>) => (args.key === 'current_project_id' ? 'p1' : null),
        list_sessions: [session],
        get_active_session: session,
        load_messages: rows
      }
    });
    askStartAhead();
    render(Frame);
    await waitFor(() => expect(console.log).toHaveBeenCalledWith('💬 2 Nachrichten geladen'));
    await waitFor(() => expect(console.log).toHaveBeenCalledWith('📨 2 Nachrichten geladen'));
    expect(get(s.messages).map((m) => m.id)).toEqual(['m1', 'm2']);
    expect(screen.getByTitle('App-Version').textContent).toBe('v0.1.0');
    for (const cmd of ['load_monitor_events', 'list_projects', 'get_setting', 'list_sessions', 'get_current_version', 'get_current_model', 'get_agent_mode', 'load_messages'])
      expect([cmd, asked(cmd).length]).toEqual([cmd, 1]);
    // The list's session list is the chosen project's.
    expect(asked('list_sessions')[0].args).toEqual({ limit: 50, workingDir: '/w/p' });
    expect(asked('load_messages')[0].args).toEqual({ sessionId: 'sess-1', limit: 31 });
    // The list takes the early answer; the layout's step asks once its listeners hear the changes.
    expect(asked('get_active_session')).toHaveLength(2);
  });

  it('asks nothing ahead in the other windows', () => {
    host = installMockHost(window, { label: 'chat-detached' });
    askStartAhead();
    expect(host.calls).toEqual([]);
    delete window.__TW_WINDOW_LABEL__;
  });
});
