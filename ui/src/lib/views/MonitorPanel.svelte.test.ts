import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { installMockHost } from '../../../test/mockHost.js';
import * as s from '../../../test/state';
import MonitorPanel from './MonitorPanel.svelte';

function events(errors: number, total: number): s.MonitorEvent[] {
  return Array.from({ length: total }, (_, i) => ({
    id: `e${i}`,
    timestamp: new Date(),
    type: i < errors ? 'error' : 'tool',
    summary: `Ereignis ${i}`,
    details: { n: i }
  }));
}

beforeEach(() => {
  installMockHost(window);
  s.monitorEvents.set([]);
  s.monitorFilter.set('all');
  s.selectedMonitorEventId.set(null);
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('MonitorPanel', () => {
  it('counts errors over the last 100 events only', async () => {
    s.monitorEvents.set(events(50, 150));
    render(MonitorPanel);
    expect(screen.getByTitle('Alle Events').textContent).toBe('150');
    expect(screen.queryByTitle('Fehler')).toBeNull();
    s.monitorEvents.set(events(60, 150));
    await waitFor(() => expect(screen.getByTitle('Fehler').textContent).toBe('10 Err'));
  });

  it('closes the details while the filter hides the selected event and reopens them with "Alle"', async () => {
    s.monitorEvents.set([
      { id: 'a', timestamp: new Date(), type: 'api', summary: 'Anfrage', details: { x: 1 }, durationMs: 12, agentId: 'abcdefghijk' },
      { id: 'b', timestamp: new Date(), type: 'error', summary: 'Fehlschlag', details: {}, error: 'kaputt' }
    ]);
    render(MonitorPanel);
    await fireEvent.click(screen.getByText('Anfrage'));
    const details = () => screen.queryByLabelText('Event-Details');
    expect(details()?.textContent).toContain('abcdefgh...');
    expect(details()?.textContent).toContain('12ms');
    const filter = screen.getByLabelText('Filter') as HTMLSelectElement;
    await fireEvent.change(filter, { target: { value: 'error' } });
    expect(details()).toBeNull();
    expect(get(s.selectedMonitorEventId)).toBe('a');
    await fireEvent.change(filter, { target: { value: 'all' } });
    expect(details()?.textContent).toContain('Anfrage');
    await fireEvent.click(screen.getByText('Anfrage', { selector: '.summary' }));
    expect(details()).toBeNull();
  });

  it('downloads the shown events as JSON and clears the log', async () => {
    const blobs: Blob[] = [];
    const names: string[] = [];
    URL.createObjectURL = vi.fn((b: Blob) => (blobs.push(b), 'blob:x'));
    URL.revokeObjectURL = vi.fn();
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      names.push(this.download);
    });
    s.monitorEvents.set(events(1, 3));
    s.monitorFilter.set('error');
    render(MonitorPanel);
    await fireEvent.click(screen.getByTitle('Als JSON exportieren'));
    expect(names).toEqual(['monitor-log.json']);
    expect(blobs[0].type).toBe('application/json');
    const body = JSON.parse(await blobs[0].text());
    expect(body.events.map((e: { id: string }) => e.id)).toEqual(['e0']);
    expect(body.stats.totalEvents).toBe(3);
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:x');

    await fireEvent.click(screen.getByTitle('Events löschen'));
    expect(get(s.monitorEvents)).toEqual([]);
    expect(screen.getByText('Keine Events.')).toBeTruthy();
  });
});
