// The monitor's events: kept, stored, counted, filtered and cleared.
import { describe, expect, it } from 'vitest';
import { wiredPage, get, settle, type Stores } from '../../../test/page';
import type { MockHost } from '../../../test/mockHost.js';

let host: MockHost;
let s: Stores;
const boot = wiredPage((page) => ({ host, stores: s } = page));

describe('monitor events', () => {
  it('keeps the newest 1000 events, saves each with a whole-millisecond duration, and counts the last 100', async () => {
    await boot();
    for (let i = 0; i < 1005; i++) s.addMonitorEvent(i % 10 === 0 ? 'error' : 'api', `e${i}`, null, i === 1004 ? { durationMs: 12.6 } : {});
    const list = get(s.monitorEvents);
    expect(list).toHaveLength(1000);
    expect(list[0].summary).toBe('e5');
    expect(host.calls.at(-1)?.args.event.duration_ms).toBe(13);
    expect(get(s.monitorStats)).toEqual({ totalEvents: 1000, apiCalls: 90, errors: 10, avgLatencyMs: 0 });
    s.monitorFilter.set('error');
    expect(get(s.filteredMonitorEvents)).toHaveLength(100);
  });

  it('monitor events from the bridge carry their extra fields; a failed save keeps them', async () => {
    await boot({ script: { save_monitor_event: { $reject: 'voll' } } });
    host.emit('monitor', { type: 'api', summary: 'call', details: { a: 1 }, agentId: 'x', durationMs: 40 });
    host.emit('monitor', { type: 'api', summary: 'call2' });
    await settle();
    expect(get(s.monitorEvents).map(({ summary, agentId, durationMs, details }) => ({ summary, agentId, durationMs, details }))).toEqual([
      { summary: 'call', agentId: 'x', durationMs: 40, details: { a: 1 } },
      { summary: 'call2', agentId: undefined, durationMs: undefined, details: {} }
    ]);
    expect(get(s.monitorStats).avgLatencyMs).toBe(20);
    expect(console.warn).toHaveBeenCalledWith('Monitor-Event konnte nicht gespeichert werden:', 'voll');
  });

  it('clearMonitorEvents empties the list first, whatever the host answers', async () => {
    await boot({ script: { clear_all_monitor_events: { $reject: 'nein' } } });
    s.addMonitorEvent('debug', 'x');
    s.selectedMonitorEventId.set('x');
    await s.clearMonitorEvents();
    expect(get(s.monitorEvents)).toEqual([]);
    expect(get(s.selectedMonitorEventId)).toBeNull();
    expect(console.warn).toHaveBeenCalledWith('Monitor-Events konnten nicht aus DB gelöscht werden:', 'nein');
  });
});
