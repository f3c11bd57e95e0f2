// The host events each window listens to at its start, and what a refused registration leaves.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshPage, get, type Stores } from '../../../test/page';
import type { MockHost } from '../../../test/mockHost.js';

const EVENTS = [
  'bridge-ready', 'session-created', 'agent-started', 'agent-stopped', 'all-stopped', 'subagent-started',
  'subagent-stopped', 'tool-start', 'tool-end', 'claude-text', 'claude-result', 'agents-stopped', 'mode-changed',
  'monitor', 'file-change', 'bridge-disconnected', 'permission-request', 'permission-closed', 'turn-waiting', 'agent-retry',
  'answer-stored'
];

let host: MockHost;
let s: Stores;

beforeEach(() => {
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  s?.teardownEventListeners();
  vi.restoreAllMocks();
});

describe('setupEventListeners', () => {
  it('loads the monitor list oldest first, rebuilds the index, registers every listener in order, then asks for waiting calls', async () => {
    ({ host, stores: s } = await freshPage({
      script: {
        load_monitor_events: [
          { id: 'b', timestamp: '2026-01-02T00:00:00.000Z', event_type: 'api', summary: 'neu', details: '{"n":2}', agent_id: 'a1', session_id: null, duration_ms: 12, error: null },
          { id: 'a', timestamp: '2026-01-01T00:00:00.000Z', event_type: 'hook', summary: 'alt', details: '', agent_id: null, session_id: null, duration_ms: null, error: 'x' }
        ]
      }
    }));
    await s.setupEventListeners();
    expect(host.commands()).toEqual(['load_monitor_events', 'rebuild_messages_fts', 'get_pending_permissions']);
    expect(host.calls[0].args).toEqual({ limit: 500 });
    expect(host.listens.map((l) => l.event)).toEqual(EVENTS);
    expect(get(s.monitorEvents)).toEqual([
      { id: 'a', timestamp: new Date('2026-01-01T00:00:00.000Z'), type: 'hook', summary: 'alt', details: {}, error: 'x' },
      { id: 'b', timestamp: new Date('2026-01-02T00:00:00.000Z'), type: 'api', summary: 'neu', details: { n: 2 }, agentId: 'a1', durationMs: 12 }
    ]);

    // A second run replaces the listeners instead of adding to them.
    await s.setupEventListeners();
    host.emit('mode-changed', { mode: 'experten' });
    expect(get(s.agentMode)).toBe('experten');
    expect(host.listens).toHaveLength(2 * EVENTS.length);
  });

  it('keeps the monitor list when a stored details text is not JSON', async () => {
    ({ host, stores: s } = await freshPage({
      script: { load_monitor_events: [{ id: 'x', timestamp: 't', event_type: 'api', summary: 's', details: '{kaputt' }] }
    }));
    s.monitorEvents.set([{ id: 'keep', timestamp: new Date(), type: 'debug', summary: 'bleibt', details: {} }]);
    await s.setupEventListeners();
    expect(get(s.monitorEvents).map((e) => e.id)).toEqual(['keep']);
    expect(console.error).toHaveBeenCalledWith('Fehler beim Laden der Monitor-Events:', expect.anything());
  });

  it('fails at a refused registration and keeps the listeners made before it', async () => {
    let n = 0;
    ({ host, stores: s } = await freshPage({
      label: 'presentation',
      script: {
        'plugin:event|listen': (args: { event: string }) => {
          if (args.event === 'agent-stopped') throw new Error('Command plugin:event|listen not allowed by ACL');
          return ++n;
        }
      }
    }));
    await expect(s.setupEventListeners()).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    // Only the main window rebuilds the index.
    expect(host.commands().filter((c) => !c.startsWith('plugin:'))).toEqual(['load_monitor_events']);
    host.emit('agent-started', { id: 'a1' });
    expect(get(s.isProcessing)).toBe(true);
    host.emit('agent-stopped', { id: 'a1' });
    expect(get(s.isProcessing)).toBe(true);
  });
});
