import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import * as s from '../../../test/state';
import PerformancePanel from './PerformancePanel.svelte';

let host: MockHost;

function events(errors: number, total: number): s.MonitorEvent[] {
  return Array.from({ length: total }, (_, i) => ({
    id: String(i),
    timestamp: new Date(),
    type: i < errors ? 'error' : 'tool',
    summary: '',
    details: {}
  }));
}

const card = (label: string) => screen.getByText(label).closest('.card') as HTMLElement;

beforeEach(() => {
  s.monitorEvents.set([]);
  s.sessionStats.set({ totalTokensIn: 0, totalTokensOut: 0, totalCost: 0, messageCount: 0 });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('PerformancePanel', () => {
  it('shows the error card above 5% and no latency row without durations', async () => {
    host = installMockHost(window, { script: { list_sessions: [] } });
    s.monitorEvents.set(events(3, 40));
    render(PerformancePanel);
    await screen.findByText('Fehlerrate');
    expect(card('Fehlerrate').textContent).toContain('8%');
    expect(card('Fehlerrate').classList.contains('error')).toBe(true);
    expect(card('Ø Latenz').textContent).toContain('0ms');
    expect(screen.queryByLabelText('Latenz')).toBeNull();

    s.monitorEvents.set(events(2, 40));
    await waitFor(() => expect(card('Fehlerrate').textContent).toContain('5%'));
    expect(card('Fehlerrate').classList.contains('error')).toBe(false);
    expect(host.calls).toEqual([{ cmd: 'list_sessions', args: { limit: 100 } }]);
  });

  it('counts a session created after local midnight as today, hides recent sessions for one, shows the bar', async () => {
    // East of UTC, 00:05 local is still yesterday in UTC.
    const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
    const tz = env.TZ;
    env.TZ = 'Asia/Tokyo';
    onTestFinished(() => {
      if (tz === undefined) delete env.TZ;
      else env.TZ = tz;
    });
    // 00:30 in Tokyo is 15:30 of the day before in UTC.
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-03-10T00:30:00+09:00'));
    onTestFinished(() => {
      vi.useRealTimers();
    });
    const created = '2026-03-10T00:05:00+09:00';
    installMockHost(window, { script: { list_sessions: [{ id: 'a', title: 'A', cost_usd: 0.004, token_input: 1, token_output: 2, created_at: created }] } });
    s.sessionStats.set({ totalTokensIn: 300, totalTokensOut: 100, totalCost: 1.5, messageCount: 1 });
    render(PerformancePanel);
    await screen.findByText('Heute (1 Sessions)');
    expect(card('Heute (1 Sessions)').textContent).toContain('0.40¢');
    expect(card('Aktuelle Session').textContent).toContain('$1.50');
    expect(screen.queryByText('📋 Letzte Sessions')).toBeNull();
    expect(screen.getByText('In 75%')).toBeTruthy();
    expect(screen.getByText('Out 25%')).toBeTruthy();
  });

  it('lists recent sessions with cut titles, shows latency figures and keeps the summary after a failed refresh', async () => {
    const long = 'Ein sehr langer Sessiontitel über alles';
    host = installMockHost(window, {
      script: {
        list_sessions: [
          { id: 'a', title: long, cost_usd: 2, token_input: 1000, token_output: 200, created_at: '2000-01-01' },
          { id: 'b', title: 'Kurz', cost_usd: 0, token_input: 0, token_output: 0, created_at: '2000-01-01' }
        ]
      }
    });
    s.monitorEvents.set([100, 200, 300, 1500].map((ms, i) => ({ id: String(i), timestamp: new Date(), type: 'api', summary: '', details: {}, durationMs: ms })));
    render(PerformancePanel);
    const title = await screen.findByTitle(long);
    expect(title.textContent).toBe(`${long.slice(0, 25)}...`);
    expect(screen.getByLabelText('Latenz').textContent).toMatch(/Min: 100ms.*P50: 300ms.*P95: 1.5s.*Max: 1.5s/);
    host.reject('list_sessions', 'kaputt');
    await fireEvent.click(screen.getByTitle('Aktualisieren'));
    await screen.findByText('Gesamt (2 Sessions)');
    expect(console.error).toHaveBeenCalledWith('Fehler beim Laden der Statistiken:', 'kaputt');
  });
});
