import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import ContextPanel from './ContextPanel.svelte';
import MemoryPanel from './MemoryPanel.svelte';

let host: MockHost;
const callsOf = (cmd: string) => host.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

beforeEach(() => {
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('MemoryPanel', () => {
  it('shows "Noch nie" and zero tiles after a failed load, and syncs again from the button', async () => {
    host = installMockHost(window, { script: { load_memory: { $reject: 'keine Datenbank' } } });
    render(MemoryPanel);
    const sync = (await screen.findByRole('button', { name: '🔄 Jetzt synchronisieren' })) as HTMLButtonElement;
    await waitFor(() => expect(sync.disabled).toBe(false));
    expect(screen.getByText('Letzter Sync: Noch nie')).toBeTruthy();
    expect(screen.getByText('Einträge gesamt').previousElementSibling?.textContent).toBe('0');
    expect(console.error).toHaveBeenCalledWith('Fehler beim Laden:', 'keine Datenbank');

    host.answer('load_memory', { total: 5, sticky: 2, by_category: { Critical: 3, Neu: 2 } });
    await fireEvent.click(sync);
    await waitFor(() => expect(screen.getByText('Einträge gesamt').previousElementSibling?.textContent).toBe('5'));
    expect(screen.getByText(/^Letzter Sync: \d\d:\d\d$/)).toBeTruthy();
    const cats = [...document.querySelectorAll('.cat')].map((c) => c.textContent?.replace(/\s+/g, ' ').trim());
    expect(cats).toEqual(['🔑 Critical 3', '📦 Neu 2']);
  });
});

describe('ContextPanel', () => {
  function stateful() {
    const store = new Map<string, [string, string, number]>();
    return {
      list_sticky_context: () => [...store.values()],
      get_full_context: () => (store.size ? `<critical-context>${store.size}</critical-context>` : ''),
      set_sticky_context: (a: { key: string; value: string; priority: number }) => void store.set(a.key, [a.key, a.value, a.priority]),
      remove_sticky_context: (a: { key: string }) => void store.delete(a.key)
    };
  }

  it('saves an access through the dialog, lists it as its host and deletes it', async () => {
    host = installMockHost(window, { script: stateful() });
    render(ContextPanel);
    await screen.findByText(/Noch keine Einträge/);
    expect(screen.getByText('~0 Token')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: '+ Eintrag hinzufügen' }));
    const dialog = screen.getByRole('dialog');
    const save = screen.getByRole('button', { name: '💾 Speichern' }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    await fireEvent.change(dialog.querySelector('select')!, { target: { value: 'cred' } });
    await fireEvent.input(screen.getByLabelText('Name des Zugangs'), { target: { value: 'nas' } });
    await fireEvent.input(screen.getByLabelText(/^Host/), { target: { value: '192.168.1.20' } });
    await fireEvent.click(save);
    await screen.findByText('192.168.1.20');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(callsOf('set_sticky_context')).toEqual([
      { key: 'cred:nas', value: '{"name":"nas","host":"192.168.1.20","db_or_path":null,"inject_pattern":null}', priority: 2 }
    ]);
    expect(callsOf('get_full_context').at(-1)).toEqual({ sessionId: null });
    await fireEvent.click(screen.getByRole('button', { name: '👁️ Vorschau' }));
    expect(screen.getByText('<critical-context>1</critical-context>')).toBeTruthy();
    expect(screen.getByText('~10 Token')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: '📝 Liste' }));

    await fireEvent.click(screen.getByRole('button', { name: 'Eintrag löschen' }));
    await screen.findByText(/Noch keine Einträge/);
    expect(callsOf('remove_sticky_context')).toEqual([{ key: 'cred:nas' }]);
  });

  it('keeps the dialog and the typed text when saving fails, and after closing it', async () => {
    host = installMockHost(window, { script: { ...stateful(), set_sticky_context: { $reject: 'gesperrt' } } });
    render(ContextPanel);
    await screen.findByText(/Noch keine Einträge/);
    await fireEvent.click(screen.getByRole('button', { name: '+ Eintrag hinzufügen' }));
    await fireEvent.input(screen.getByLabelText('Regel-Text'), { target: { value: 'Nie force-push' } });
    await fireEvent.click(screen.getByRole('button', { name: '💾 Speichern' }));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Fehler beim Speichern:', 'gesperrt'));
    expect(screen.getByRole('dialog')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Abbrechen' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: '+ Eintrag hinzufügen' }));
    expect((screen.getByLabelText('Regel-Text') as HTMLTextAreaElement).value).toBe('Nie force-push');
  });
});
