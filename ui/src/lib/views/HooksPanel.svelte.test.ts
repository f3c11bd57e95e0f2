import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import HooksPanel from './HooksPanel.svelte';
import { installMockHost, type MockHost, type ScriptEntry } from '../../../test/mockHost.js';
import type { Hook, HookExecution } from '$lib/state/toolviews';

let host: MockHost;

const hook = (event: string, name: string, enabled = true): Hook => ({ event, name, enabled, description: `${name} tut etwas` });
const run = (hook_name: string, over: Partial<HookExecution> = {}): HookExecution => ({
  timestamp: '2026-01-01T10:00:00+01:00',
  event: 'PostToolUse',
  hook_name,
  duration_ms: 0,
  success: true,
  summary: '{"tool":"Bash"}',
  ...over
});

const HOOKS = [hook('PostToolUse', 'track-tool-usage'), hook('SessionStart', 'load-session-hints'), hook('PostToolUse', 'auto-pattern', false)];

async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
}

async function mount(script: Record<string, ScriptEntry> = {}) {
  host = installMockHost(window, { script: { list_hooks: HOOKS, get_hook_executions: [], ...script } });
  const view = render(HooksPanel);
  await waitFor(() => expect(screen.queryByText('Lade Hooks...')).toBeNull());
  await waitFor(() => expect(host.listens.map((l) => l.event)).toEqual(['hook-fired']));
  return view;
}

const groups = () =>
  screen.getAllByRole('group').map((g) => [g.querySelector('h4')?.textContent, [...g.querySelectorAll('strong')].map((s) => s.textContent)]);
const box = (name: string) => screen.getByRole('checkbox', { name: new RegExp(name) }) as HTMLInputElement;

beforeEach(() => {
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('hooks view', () => {
  it('loads hooks then executions, groups by first occurrence with labels, and shows the empty history', async () => {
    await mount({ list_hooks: [...HOOKS, hook('Neuartig', 'fremd')] });
    expect(host.calls).toEqual([
      { cmd: 'list_hooks', args: {} },
      { cmd: 'get_hook_executions', args: { limit: 50 } }
    ]);
    expect(groups()).toEqual([
      ['✅ Nach Tool-Aufruf', ['track-tool-usage', 'auto-pattern']],
      ['🚀 Session-Start', ['load-session-hints']],
      ['Neuartig', ['fremd']]
    ]);
    expect([box('track-tool-usage').checked, box('auto-pattern').checked]).toEqual([true, false]);
    expect(screen.getByText('auto-pattern tut etwas')).toBeTruthy();
    expect(screen.getByText('Letzte Ausführungen (0)')).toBeTruthy();
    expect(screen.getByText('Noch keine Hooks ausgeführt.')).toBeTruthy();
  });

  it('a toggle sends the opposite state and reloads; a rejected one leaves the box as it was', async () => {
    await mount();
    host.reset();
    let done!: (v: unknown) => void;
    host.answer('set_hook_enabled', () => new Promise((r) => (done = r)));
    await fireEvent.click(box('track-tool-usage'));
    expect(box('track-tool-usage').checked).toBe(true); // until the registry answers
    host.answer('list_hooks', [hook('PostToolUse', 'track-tool-usage', false), HOOKS[1], HOOKS[2]]);
    done(false);
    await settle();
    expect(host.calls).toEqual([
      { cmd: 'set_hook_enabled', args: { event: 'PostToolUse', hookName: 'track-tool-usage', enabled: false } },
      { cmd: 'list_hooks', args: {} },
      { cmd: 'get_hook_executions', args: { limit: 50 } }
    ]);
    expect(box('track-tool-usage').checked).toBe(false);

    host.reset();
    host.reject('set_hook_enabled', 'poisoned lock: another task failed inside');
    await fireEvent.click(box('auto-pattern'));
    await settle();
    expect(host.commands()).toEqual(['set_hook_enabled']);
    expect(host.calls[0].args.enabled).toBe(true);
    expect(box('auto-pattern').checked).toBe(false);
    expect(console.error).toHaveBeenCalledWith('Hook toggle fehlgeschlagen:', 'poisoned lock: another task failed inside');
  });

  it('"hook-fired" reloads; the history is newest first, failures red; a failed load keeps what was shown', async () => {
    await mount();
    host.answer('get_hook_executions', [run('erster'), run('zweiter', { success: false, event: 'SessionStart' }), run('dritter')]);
    host.reset();
    host.emit('hook-fired', { event: 'PostToolUse', hooks: ['x'], summary: '{}' });
    await settle();
    expect(host.commands()).toEqual(['list_hooks', 'get_hook_executions']);
    expect(screen.getByText('Letzte Ausführungen (3)')).toBeTruthy();
    const lines = [...document.querySelectorAll('.history li')];
    expect(lines.map((l) => l.querySelector('strong')?.textContent)).toEqual(['dritter', 'zweiter', 'erster']);
    expect(lines.map((l) => l.classList.contains('failed'))).toEqual([false, true, false]);
    expect(within(lines[1] as HTMLElement).getByText('🚀 Session-Start')).toBeTruthy();
    expect(lines[0].querySelector('.time')?.textContent).toBe(new Date('2026-01-01T10:00:00+01:00').toLocaleTimeString());

    host.reject('get_hook_executions', 'weg');
    host.emit('hook-fired', {});
    await settle();
    expect(console.error).toHaveBeenCalledWith('Hooks laden fehlgeschlagen:', 'weg');
    expect(document.querySelectorAll('.history li')).toHaveLength(3);
  });

  it('an older load that answers late does not replace a newer one; no listener after unmount', async () => {
    const unlistens: unknown[] = [];
    const answers: ((v: unknown) => void)[] = [];
    const view = await mount({ 'plugin:event|unlisten': (args: unknown) => void unlistens.push(args) });
    host.answer('list_hooks', () => new Promise((r) => answers.push(r)));
    host.emit('hook-fired', {});
    host.emit('hook-fired', {});
    await settle();
    answers[1]([hook('PreToolUse', 'neu')]);
    await settle();
    answers[0]([hook('PreToolUse', 'alt')]);
    await settle();
    expect(groups()).toEqual([['🔧 Vor Tool-Aufruf', ['neu']]]);

    view.unmount();
    await settle();
    expect(unlistens).toEqual([{ event: 'hook-fired', eventId: host.listens[0].id }]);
    host.reset();
    host.emit('hook-fired', {});
    await settle();
    expect(host.calls).toEqual([]);
  });
});
