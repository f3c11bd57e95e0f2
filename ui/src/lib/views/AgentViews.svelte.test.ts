import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import { settle } from '../../../test/page';
import * as stores from '../../../test/state';
import ActivityPanel from './ActivityPanel.svelte';
import AgentView from './AgentView.svelte';

let host: MockHost;

beforeEach(async () => {
  localStorage.clear();
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
  host = installMockHost(window);
  stores.resetConversation();
  stores.selectedAgentId.set(null);
  await stores.setupEventListeners();
});
afterEach(() => {
  stores.teardownEventListeners();
  vi.restoreAllMocks();
});

describe('AgentView', () => {
  it('writes "false" when opened without a stored filter', async () => {
    render(AgentView);
    await waitFor(() => expect(localStorage.getItem('agentFilter_onlyActive')).toBe('false'));
    expect(screen.getByText('Keine Agents aktiv.')).toBeTruthy();
  });

  it('with "Nur aktive" keeps a stopped main with its active child, and after all-stopped only the header', async () => {
    localStorage.setItem('agentFilter_onlyActive', 'true');
    render(AgentView);
    host.emit('agent-started', { id: 'main-1' });
    host.emit('subagent-started', { id: 'sub-1', parentAgentId: 'main-1', type: 'Plan', task: 'Plan machen' });
    host.emit('subagent-started', { id: 'sub-2', parentAgentId: 'main-1', type: 'bash', task: 'Befehl' });
    host.emit('subagent-stopped', { id: 'sub-2' });
    host.emit('agent-stopped', { id: 'main-1' });
    await settle();
    // agent-stopped marks only the main agent; sub-1 is still active.
    const items = () => screen.queryAllByRole('treeitem').map((el) => el.querySelector('.type')?.textContent);
    await waitFor(() => expect(items()).toEqual(['Main Agent', 'Plan']));
    expect(screen.getByText('3 gesamt | 1 Main | 2 Sub | 1 aktiv')).toBeTruthy();

    await fireEvent.click(screen.getAllByRole('treeitem')[1]);
    expect(get(stores.selectedAgentId)).toBe('sub-1');
    expect(screen.getByLabelText('Agent-Details').textContent).toContain('Parent: main-1...');

    host.emit('all-stopped');
    await waitFor(() => expect(items()).toEqual([]));
    expect(screen.queryByText('Keine Agents aktiv.')).toBeNull();
    expect(screen.getByLabelText('Agent-Details')).toBeTruthy();

    await fireEvent.click(screen.getByLabelText('Nur aktive'));
    expect(localStorage.getItem('agentFilter_onlyActive')).toBe('false');
    expect(items()).toEqual(['Main Agent', 'Plan', 'Bash']);
  });
});

describe('AgentView times', () => {
  it('a row shows when its agent started as a time of day; the details count the running time on', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    try {
      vi.setSystemTime(new Date(2026, 11, 16, 14, 44, 10));
      render(AgentView);
      host.emit('agent-started', { id: 'main-1' });
      await settle();
      const row = await waitFor(() => screen.getByRole('treeitem'));
      expect(row.querySelector('.elapsed')?.textContent).toBe('seit 14:44');
      await fireEvent.click(row);
      const running = () =>
        [...screen.getByLabelText('Agent-Details').querySelectorAll('div')].find((d) => d.textContent?.startsWith('Laufzeit:'))
          ?.textContent;
      expect(running()).toBe('Laufzeit: 0s');
      await vi.advanceTimersByTimeAsync(65_000);
      expect(running()).toBe('Laufzeit: 1:05');
      expect(row.querySelector('.elapsed')?.textContent).toBe('seit 14:44');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('ActivityPanel', () => {
  it('lists the newest call first with its agent, icon, summary and state', async () => {
    render(ActivityPanel);
    expect(screen.getByText('Noch keine Aktivität.')).toBeTruthy();
    host.emit('agent-started', { id: 'a1' });
    host.emit('tool-start', { id: 't1', tool: 'Bash', input: { command: 'c'.repeat(31) } });
    host.emit('tool-end', { id: 't1', tool: 'Bash', success: true, output: '' });
    host.emit('tool-start', { id: 't2', tool: 'Read', input: { file_path: '/x/y.ts' } });
    await settle();
    const rows = () => [...document.querySelectorAll('.row')].map((r) => [...r.children].slice(1).map((c) => c.textContent?.trim()));
    await waitFor(() =>
      expect(rows()).toEqual([
        ['📖', 'Main', 'Read', 'y.ts', ''],
        ['🖥️', 'Main', 'Bash', `${'c'.repeat(30)}...`, '✓']
      ])
    );
  });
});
