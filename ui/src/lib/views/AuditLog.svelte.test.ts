import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import AuditLog from './AuditLog.svelte';
import { installMockHost, type MockHost, type ScriptEntry } from '../../../test/mockHost.js';
import type { AuditEntry } from '$lib/state/toolviews';

let host: MockHost;

function entry(id: string, over: Partial<AuditEntry> = {}): AuditEntry {
  return {
    id,
    timestamp: new Date(Date.now() - 10_000).toISOString(),
    category: 'setting',
    action: 'update',
    item_id: id,
    item_name: `Eintrag ${id}`,
    old_value: null,
    new_value: null,
    reason: null,
    auto_corrected: false,
    session_id: null,
    ...over
  };
}

const ENTRIES = [
  entry('g', { category: 'guard_rail', action: 'create', old_value: false, new_value: true, reason: 'Regel neu', auto_corrected: true }),
  entry('p', { category: 'pattern', action: 'delete', old_value: 0, new_value: 5, reason: '' }),
  entry('m', { category: 'mcp', action: 'enable', old_value: null, new_value: 'x' }),
  entry('s', { category: 'setting', action: 'disable', old_value: 'abc', new_value: { a: [1, 2] } }),
  entry('q', { category: 'memory', action: 'rename', old_value: '', new_value: 'neu' }),
  entry('h', { category: 'skill', action: 'update', new_value: 'nur neu' })
];

async function mount(script: Record<string, ScriptEntry> = { get_audit_log: ENTRIES }) {
  host = installMockHost(window, { script });
  const view = render(AuditLog);
  await waitFor(() => expect(screen.queryByText('Lade...')).toBeNull());
  return view;
}

const names = () => [...document.querySelectorAll('.entry strong')].map((s) => s.textContent);
const row = (id: string) => [...document.querySelectorAll('.entry')].find((e) => e.querySelector('strong')?.textContent === `Eintrag ${id}`)!;
const chooseFilter = (value: string) => fireEvent.change(screen.getByLabelText('Filter'), { target: { value } });

beforeEach(() => {
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('audit view', () => {
  it('loads once with limit 50 and shows icons, change lines, reasons and the auto mark', async () => {
    await mount();
    expect(host.calls).toEqual([{ cmd: 'get_audit_log', args: { limit: 50 } }]);
    expect(names()).toEqual(['g', 'p', 'm', 's', 'q', 'h'].map((n) => `Eintrag ${n}`));
    const line = (id: string) => [...row(id).querySelectorAll('.line > span')].map((s) => s.textContent);
    expect(line('g')).toEqual(['gerade eben', '🛡️', '➕', '⚡ Auto']);
    expect(line('m').slice(1)).toEqual(['🔌', '✅']);
    expect(line('q').slice(1)).toEqual(['🧠', '•']);
    const change = (id: string) => row(id).querySelector('.change')?.textContent?.replace(/\s+/g, ' ').trim() ?? null;
    expect(['g', 'p', 'm', 's', 'q', 'h'].map(change)).toEqual([
      'false → true',
      '0 → 5',
      null,
      'abc → {"a":[1,2]}',
      '→ neu',
      null
    ]);
    expect(row('g').querySelector('.reason')?.textContent).toBe('💬 Regel neu');
    expect(row('p').querySelector('.reason')).toBeNull();
    expect([...document.querySelectorAll('.entry.auto')]).toEqual([row('g')]);
    const buttons = ['📤 Export', 'Alle anzeigen'].map((n) => (screen.getByRole('button', { name: n }) as HTMLButtonElement).disabled);
    expect(buttons).toEqual([true, true]);
  });

  it.each([
    ['all', ['g', 'p', 'm', 's', 'q', 'h']],
    ['auto', ['g']],
    ['guard_rail', ['g']],
    ['pattern', ['p']],
    ['skill', ['h']],
    ['setting', ['s']],
    ['hook', []]
  ])('filter %s', async (value, shown) => {
    await mount();
    await chooseFilter(value);
    expect(names()).toEqual(shown.map((n) => `Eintrag ${n}`));
    if (shown.length === 0) expect(screen.getByText('Keine Einträge')).toBeTruthy();
  });

  it('offers seven filters with no choice for mcp or memory', async () => {
    await mount();
    const options = [...(screen.getByLabelText('Filter') as HTMLSelectElement).options].map((o) => o.textContent);
    expect(options).toEqual(['Alle', 'Auto-korrigiert', 'Guard-Rails', 'Vorgehensweisen', 'Hooks', 'Skills', 'Einstellungen']);
  });

  it('a failed load shows "Keine Einträge" and writes the console', async () => {
    await mount({ get_audit_log: { $reject: 'Datenbank gesperrt' } });
    expect(screen.getByText('Keine Einträge')).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith('Fehler beim Laden des Audit-Logs:', 'Datenbank gesperrt');
  });

  it('shows stored text as text', async () => {
    const bad = '<img src=x onerror=alert(1)>';
    await mount({ get_audit_log: [entry('x', { item_name: bad, old_value: bad, new_value: bad, reason: bad })] });
    expect(document.querySelector('img')).toBeNull();
    expect(document.querySelector('.entry strong')?.textContent).toBe(bad);
  });
});
