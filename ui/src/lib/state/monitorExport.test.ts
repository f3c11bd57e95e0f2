import { describe, expect, it } from 'vitest';
import type { MonitorEvent } from '$lib/state/monitor.svelte';
import { jsonExport, rowTime, textExport } from './monitorExport';

const at = new Date(2026, 2, 10, 14, 5, 9, 123);
const ev = (id: string, type: string, extra: Partial<MonitorEvent> = {}): MonitorEvent => ({
  id,
  timestamp: at,
  type,
  summary: `s-${id}`,
  details: {},
  ...extra
});
const stats = { totalEvents: 3, apiCalls: 1, errors: 1, avgLatencyMs: 40 };

describe('monitor exports', () => {
  it('writes the text of an empty list as the header lines and one empty line', () => {
    const text = textExport([], at);
    expect(text.split('\n')).toEqual(['Tallowick Monitor Log', `Exportiert: ${at.toLocaleString('de-DE')}`, 'Events: 0', '─'.repeat(60), '']);
  });

  it('writes one trimmed line per event, with six blanks for an unknown label and no zero duration', () => {
    const t = rowTime(at);
    expect(t).toBe('14:05:09,123');
    const lines = textExport([ev('1', 'api', { durationMs: 40 }), ev('2', 'system'), ev('3', 'tool', { durationMs: 0 })], at).split('\n');
    expect(lines.slice(5)).toEqual([`${t}  🔵 API    s-1 [40ms]`, `${t}${" ".repeat(2 + 1 + 6 + 1)}s-2`, `${t}  🟡 TOOL   s-3`]);
    expect(lines).toHaveLength(8);
  });

  it('exports JSON with the keys in order, the given stats, and only the keys an event has', () => {
    const events = [ev('e', 'error', { error: 'kaputt', agentId: 'agent-1' }), ev('n', 'error', { durationMs: 5 })];
    const parsed = JSON.parse(jsonExport(events, 'error', stats, at));
    expect(Object.keys(parsed)).toEqual(['exportedAt', 'filter', 'stats', 'events']);
    expect(parsed.exportedAt).toBe(at.toISOString());
    expect(parsed.filter).toBe('error');
    expect(parsed.stats).toEqual(stats);
    expect(Object.keys(parsed.events[0])).toEqual(['id', 'timestamp', 'type', 'summary', 'details', 'agentId', 'error']);
    expect(Object.keys(parsed.events[1])).toEqual(['id', 'timestamp', 'type', 'summary', 'details', 'durationMs']);
    expect(parsed.events[0].timestamp).toBe(at.toISOString());
    expect(jsonExport([], 'all', stats, at)).toContain('\n  "filter": "all"');
  });
});
