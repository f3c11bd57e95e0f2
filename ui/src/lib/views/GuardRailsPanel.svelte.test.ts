import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import GuardRailsPanel from './GuardRailsPanel.svelte';
import { installMockHost, type MockHost, type ScriptEntry } from '../../../test/mockHost.js';
import type { GuardCheck, PermissionRule } from '$lib/state/toolviews';

let host: MockHost;

const BLOCKED = Array.from({ length: 13 }, (_, i) => `verboten ${i}`);

function rule(over: Partial<PermissionRule> = {}): PermissionRule {
  return {
    id: 'r1',
    pattern: 'npm install *',
    tool: null,
    path_pattern: null,
    permission_type: 'Permanent',
    action: 'Allow',
    created_at: '2026-01-01T00:00:00+01:00',
    use_count: 0,
    last_used: null,
    ...over
  };
}

function check(over: Partial<GuardCheck> = {}): GuardCheck {
  return { allowed: true, command: 'ls', needs_confirmation: false, risk: 'safe', timestamp: Date.UTC(2026, 0, 1, 12, 0, 0), tool: 'Bash', ...over };
}

async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
}

async function mount(script: Record<string, ScriptEntry> = {}) {
  host = installMockHost(window, { script: { get_permissions: [], get_blocked_patterns: BLOCKED, ...script } });
  const view = render(GuardRailsPanel);
  await waitFor(() => expect(screen.queryByText('Lade Guard-Rails...')).toBeNull());
  await waitFor(() => expect(host.listens.map((l) => l.event)).toContain('guard-check'));
  return view;
}

const tabLabels = () => within(screen.getByLabelText('Guard-Rails')).getAllByRole('tab').map((t) => t.textContent?.trim());
const openTab = (name: RegExp) => fireEvent.click(screen.getByRole('tab', { name }));
const feed = () => [...document.querySelectorAll('.check')] as HTMLElement[];

async function openForm() {
  await openTab(/^Regeln/);
  await fireEvent.click(screen.getByRole('button', { name: '+ Neue Regel' }));
  return {
    pattern: screen.getByPlaceholderText('Pattern (z.B. npm install *)') as HTMLInputElement,
    tool: screen.getByPlaceholderText('Tool (optional, z.B. Bash)') as HTMLInputElement,
    action: screen.getByLabelText('Aktion') as HTMLSelectElement,
    type: screen.getByLabelText('Typ') as HTMLSelectElement
  };
}

beforeEach(() => {
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('loading', () => {
  it('shows "Lade Guard-Rails..." until both lists came, then listens; a failed load keeps the lists', async () => {
    let answer!: (v: unknown) => void;
    host = installMockHost(window, {
      script: { get_permissions: () => new Promise((r) => (answer = r)), get_blocked_patterns: BLOCKED }
    });
    render(GuardRailsPanel);
    await settle();
    expect(screen.getByText('Lade Guard-Rails...')).toBeTruthy();
    expect(host.listens).toEqual([]);
    answer([rule()]);
    await screen.findByText('Warte auf Tool-Nutzung...');
    expect(host.calls).toEqual([
      { cmd: 'get_permissions', args: {} },
      { cmd: 'get_blocked_patterns', args: {} }
    ]);
    expect(tabLabels()).toEqual(['Live (0)', 'Regeln (1)', 'Blockiert (13)']);
    await waitFor(() => expect(host.listens.map((l) => l.event)).toEqual(['guard-check']));

    host.answer('get_permissions', []);
    host.reject('get_blocked_patterns', 'Sperre vergiftet');
    await openTab(/^Regeln/);
    await fireEvent.click(screen.getByTitle('Regel löschen'));
    await settle();
    expect(console.error).toHaveBeenCalledWith('Guard-Rails Ladefehler:', 'Sperre vergiftet');
    expect(tabLabels()).toEqual(['Live (0)', 'Regeln (1)', 'Blockiert (13)']);
  });

  it('stops listening when it goes, also when it goes before the first load ended', async () => {
    const unlistens: unknown[] = [];
    const view = await mount({ 'plugin:event|unlisten': (args: unknown) => void unlistens.push(args) });
    view.unmount();
    await settle();
    expect(unlistens).toEqual([{ event: 'guard-check', eventId: host.listens[0].id }]);

    let answer!: (v: unknown) => void;
    host = installMockHost(window, { script: { get_permissions: () => new Promise((r) => (answer = r)) } });
    render(GuardRailsPanel).unmount();
    answer([]);
    await settle();
    expect(host.listens).toEqual([]);
  });
});

describe('live feed', () => {
  it('keeps the newest 50, newest first, with counters, cut commands and quick allow where offered', async () => {
    await mount();
    for (let i = 0; i < 51; i++) host.emit('guard-check', check({ command: `cmd ${i}` }));
    host.emit('guard-check', check({ command: 'x'.repeat(61), risk: 'moderate', needs_confirmation: true, allowed: false }));
    host.emit('guard-check', check({ command: 'x'.repeat(60), risk: 'critical', needs_confirmation: true, allowed: false }));
    host.emit('guard-check', check({ command: 'rm -rf /', risk: 'blocked', allowed: false }));
    host.emit('guard-check', check({ command: 'seltsam', risk: 'neu', allowed: false }));
    await settle();
    expect(feed()).toHaveLength(50);
    expect(tabLabels()[0]).toBe('Live (50)');
    const commands = feed().map((f) => f.querySelector('.command')?.textContent);
    expect(commands.slice(0, 5)).toEqual(['seltsam', 'rm -rf /', 'x'.repeat(60), 'x'.repeat(60) + '...', 'cmd 50']);
    expect(commands.at(-1)).toBe('cmd 5');
    expect(feed().slice(0, 4).map((f) => [f.className.replace(/\s*svelte-\S+/g, '').trim(), f.querySelector('span')?.textContent])).toEqual([
      ['check', '⚪'],
      ['check risk-blocked', '⛔'],
      ['check risk-critical', '🔴'],
      ['check risk-moderate', '🟡']
    ]);
    expect(feed().map((f) => !!within(f).queryByRole('button', { name: '✅ Erlauben (Session)' })).slice(0, 5)).toEqual([
      false, false, true, true, false
    ]);
    expect(['Safe', 'Moderate', 'Critical', 'Blocked'].map((t) => screen.getByTitle(t).textContent)).toEqual(['46', '1', '1', '1']);
    const time = feed()[0].querySelector('.time')?.textContent ?? '';
    expect(time).toMatch(/^\d{2}:\d{2}:\d{2}$/);
    expect(time).toBe(new Date(check().timestamp).toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit', second: '2-digit' }));
  });

  it('"Blocked" is counted only above zero; quick allow adds a session rule for the whole command and reloads', async () => {
    await mount();
    host.emit('guard-check', check({ command: 'npm install x', risk: 'moderate', needs_confirmation: true, allowed: false, tool: '' }));
    await settle();
    expect(screen.queryByTitle('Blocked')).toBeNull();
    host.reset();
    await fireEvent.click(screen.getByRole('button', { name: '✅ Erlauben (Session)' }));
    await settle();
    expect(host.calls).toEqual([
      { cmd: 'add_permission', args: { pattern: 'npm install x', tool: null, pathPattern: null, permissionType: 'session', action: 'allow' } },
      { cmd: 'get_permissions', args: {} },
      { cmd: 'get_blocked_patterns', args: {} }
    ]);
    host.reset();
    host.reject('add_permission', 'Sperre');
    await fireEvent.click(screen.getByRole('button', { name: '✅ Erlauben (Session)' }));
    await settle();
    expect(host.commands()).toEqual(['add_permission']);
    expect(console.error).toHaveBeenCalledWith('Quick-Allow Fehler:', 'Sperre');
  });

  it("shows the agent's own checks with their tool, command, risk and verdict", async () => {
    await mount();
    const agent = { toolId: 'toolu_1', sessionId: 'sess-1', source: 'agent' };
    host.emit('guard-check', check({ ...agent, tool: 'Edit', command: '/p/a.ts', risk: 'moderate', allowed: false, needs_confirmation: true }));
    host.emit('guard-check', check({ ...agent, sessionId: null, command: 'rm -rf /', risk: 'blocked', allowed: false }));
    host.emit('guard-check', check({ ...agent, command: 'ls', risk: 'safe', allowed: true }));
    host.emit('guard-check', check({ command: 'npm test', risk: 'moderate', allowed: false, needs_confirmation: true }));
    await settle();
    const rows = feed().map((f) => [
      f.querySelector('strong')?.textContent,
      f.querySelector('.source')?.textContent ?? null,
      f.querySelector('.command')?.textContent,
      f.querySelector('.risk-word')?.textContent,
      f.querySelector('.verdict')?.textContent
    ]);
    expect(rows).toEqual([
      ['Bash', null, 'npm test', 'mittel', '? Bestätigung nötig'],
      ['Bash', 'Agent', 'ls', 'sicher', '✓ erlaubt'],
      ['Bash', 'Agent', 'rm -rf /', 'blockiert', '✕ nicht erlaubt'],
      ['Edit', 'Agent', '/p/a.ts', 'mittel', '⏳ wartet auf Freigabe']
    ]);
    expect(tabLabels()[0]).toBe('Live (4)');
  });
});

describe('rules', () => {
  it.each([
    ['rm -rf /', '', { allowed: false, reason: 'Blockiert', risk: 'blocked' }, 'Bash', '⛔ BLOCKED — Blockiert'],
    ['npm install x', ' ', { allowed: false, needs_confirmation: true, risk: 'moderate', suggested_pattern: 'npm install *' }, 'Bash', '🟡 MODERATE — Bestätigung nötig'],
    ['npm install x', 'Bash', { allowed: true, matched_rule: 'r1', risk: 'moderate' }, 'Bash', '🟡 MODERATE — Erlaubt'],
    ['npm install x', 'Shell', { allowed: false, matched_rule: 'r1', risk: 'moderate' }, 'Shell', '🟡 MODERATE — Blockiert']
  ])('"Testen" of %j with tool %j', async (pattern, tool, answer, sentTool, shown) => {
    await mount({ check_action: answer });
    const f = await openForm();
    await fireEvent.input(f.pattern, { target: { value: pattern } });
    await fireEvent.input(f.tool, { target: { value: tool } });
    host.reset();
    await fireEvent.click(screen.getByRole('button', { name: 'Testen' }));
    await settle();
    expect(host.calls).toEqual([{ cmd: 'check_action', args: { tool: sentTool, command: pattern, path: null } }]);
    expect(screen.getByText(shown)).toBeTruthy();
  });

  it('a failed test shows the error; blanks neither test nor save and keep the form open', async () => {
    await mount({ check_action: { $reject: 'invalid args' } });
    const f = await openForm();
    await fireEvent.input(f.pattern, { target: { value: '   ' } });
    host.reset();
    await fireEvent.click(screen.getByRole('button', { name: 'Testen' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Speichern' }));
    await settle();
    expect(host.calls).toEqual([]);
    expect(f.pattern.isConnected).toBe(true);
    await fireEvent.input(f.pattern, { target: { value: 'ls' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Testen' }));
    expect(await screen.findByText('Fehler: invalid args')).toBeTruthy();
  });

  it('"Speichern" sends the form as typed, then closes and clears it and reloads; a failure keeps it', async () => {
    await mount({ check_action: { allowed: true, risk: 'safe' } });
    const f = await openForm();
    await fireEvent.input(f.pattern, { target: { value: ' git push * ' } });
    await fireEvent.change(f.action, { target: { value: 'deny' } });
    await fireEvent.change(f.type, { target: { value: 'session' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Testen' }));
    await screen.findByText('🟢 SAFE — Erlaubt');
    host.reject('add_permission', 'Datenbank voll');
    host.reset();
    await fireEvent.click(screen.getByRole('button', { name: 'Speichern' }));
    await settle();
    const sent = { pattern: ' git push * ', tool: null, pathPattern: null, permissionType: 'session', action: 'deny' };
    expect(host.calls).toEqual([{ cmd: 'add_permission', args: sent }]);
    expect(console.error).toHaveBeenCalledWith('Permission-Fehler:', 'Datenbank voll');
    expect([f.pattern.isConnected, f.pattern.value]).toEqual([true, ' git push * ']);

    host.answer('add_permission', 'neue-id');
    host.answer('get_permissions', [rule({ id: 'neu', pattern: ' git push * ', action: 'Deny', permission_type: 'Session' })]);
    host.reset();
    await fireEvent.click(screen.getByRole('button', { name: 'Speichern' }));
    await settle();
    expect(host.commands()).toEqual(['add_permission', 'get_permissions', 'get_blocked_patterns']);
    expect(screen.queryByPlaceholderText('Pattern (z.B. npm install *)')).toBeNull();
    expect(screen.queryByText('🟢 SAFE — Erlaubt')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: '+ Neue Regel' }));
    expect((screen.getByPlaceholderText('Pattern (z.B. npm install *)') as HTMLInputElement).value).toBe('');
  });

  it('lists rules with their marks and deletes one by id', async () => {
    await mount({
      get_permissions: [
        rule({ id: 'a', pattern: 'npm *', tool: 'Bash', use_count: 3 }),
        rule({ id: 'b', pattern: 'rm *', action: 'Deny', permission_type: 'Session' }),
        rule({ id: 'c', pattern: 'ls', action: 'allow', permission_type: 'permanent' })
      ]
    });
    await openTab(/^Regeln/);
    const rows = [...document.querySelectorAll('.rule')].map((r) => r.textContent?.replace(/\s+/g, ' ').trim());
    expect(rows).toEqual(['✅ npm * Bash 💾 Dauerhaft 3x genutzt 🗑️', '🚫 rm * ⏱️ Session 🗑️', '✅ ls 💾 Dauerhaft 🗑️']);
    expect(document.querySelectorAll('.rule.deny')).toHaveLength(1);
    host.reset();
    host.reject('remove_permission', 'weg');
    await fireEvent.click(screen.getAllByTitle('Regel löschen')[1]);
    await settle();
    expect(host.calls).toEqual([{ cmd: 'remove_permission', args: { id: 'b' } }]);
    expect(console.error).toHaveBeenCalledWith('Lösch-Fehler:', 'weg');
  });

  it('shows the empty texts and the blocked list', async () => {
    await mount();
    await openTab(/^Regeln/);
    expect(screen.getByText('Keine Regeln definiert')).toBeTruthy();
    await openTab(/^Blockiert/);
    expect(screen.getByText('Diese Befehle sind permanent blockiert und können nicht freigegeben werden.')).toBeTruthy();
    expect([...document.querySelectorAll('.blocked li')].map((l) => l.textContent?.trim())).toEqual(BLOCKED.map((b) => `⛔ ${b}`));
  });
});
