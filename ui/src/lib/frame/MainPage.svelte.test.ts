import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { get } from 'svelte/store';
import Frame from '../../../test/Frame.svelte';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import * as s from '../../../test/state';
import { VIEW_LOADERS } from './sections';
import { runQuickAction, setQuickActionHandler } from '$lib/state/quickActions';

let host: MockHost;

async function mount() {
  host = installMockHost(window);
  render(Frame);
  await waitFor(() => expect(host.listens.map((l) => l.event)).toContain('navigate-tab'));
  await waitFor(() => expect(console.log).toHaveBeenCalledWith('✅ Event-Listener initialisiert'));
  // The session list's start-up calls are done: a test's own calls come after them.
  await waitFor(() => expect(screen.getByText('Keine Sessions vorhanden.')).toBeTruthy());
}

const rail = () => within(screen.getByRole('navigation', { name: 'Werkzeug-Navigation' }));
const railButton = (name: string) => rail().getByRole('button', { name });
const drawerHeading = () => screen.queryByRole('heading', { level: 2 })?.textContent ?? null;
const tabs = () => screen.queryAllByRole('tab').map((t) => [t.textContent?.trim(), t.getAttribute('aria-selected')]);
const selectedTab = () => screen.queryAllByRole('tab').find((t) => t.getAttribute('aria-selected') === 'true')?.textContent?.trim();

beforeEach(() => {
  s.chatDetached.set(false);
  s.isProcessing.set(false);
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('drawer', () => {
  it('opens a section from the rail, closes it with the same button and remembers each tab', async () => {
    await mount();
    await fireEvent.click(railButton('Aktivität'));
    expect(drawerHeading()).toBe('Aktivität');
    expect(tabs()).toEqual([['Live', 'true'], ['Monitor', 'false'], ['Kosten', 'false']]);
    expect(railButton('Aktivität').getAttribute('aria-pressed')).toBe('true');
    expect(await screen.findByLabelText('Live')).toBeTruthy(); // the view, once its code is loaded

    await fireEvent.click(railButton('Aktivität'));
    expect(drawerHeading()).toBeNull();

    await fireEvent.click(railButton('Speicher'));
    expect(selectedTab()).toBe('Gedächtnis');
    await fireEvent.click(screen.getByRole('tab', { name: 'Wissensbasis' }));
    await fireEvent.click(railButton('Werkzeuge'));
    expect(tabs().map((t) => t[0])).toEqual(['Programme', 'Sprache', 'Agenten', 'Guard-Rails', 'Hooks']);
    await fireEvent.click(railButton('Speicher'));
    expect(selectedTab()).toBe('Wissensbasis');

    await fireEvent.click(screen.getByTitle('Schliessen (Esc)'));
    expect(drawerHeading()).toBeNull();
  });

  it('navigate-tab opens the section holding the tab and selects it; an unknown tab changes nothing', async () => {
    await mount();
    host.emit('navigate-tab', { panel: 'right', tab: 'audit' });
    await waitFor(() => expect(drawerHeading()).toBe('Einstellungen'));
    expect(selectedTab()).toBe('Audit-Log');
    host.emit('navigate-tab', { panel: 'middle', tab: 'xyz' });
    await new Promise((r) => setTimeout(r, 0));
    expect(drawerHeading()).toBe('Einstellungen');
    expect(selectedTab()).toBe('Audit-Log');
    host.emit('navigate-tab', { panel: 'middle', tab: 'monitor' });
    await waitFor(() => expect(drawerHeading()).toBe('Aktivität'));
    expect(selectedTab()).toBe('Monitor');
  });

  it('shows "Lade …" while a view loads and the error when loading fails', async () => {
    const original = VIEW_LOADERS.hooks;
    let fail!: (e: Error) => void;
    VIEW_LOADERS.hooks = () => new Promise((_, reject) => (fail = reject));
    try {
      await mount();
      // The chat panel, loaded lazily too, first: only the drawer's view is loading then.
      await screen.findByLabelText('Chat', undefined, { timeout: 10000 });
      await fireEvent.click(railButton('Werkzeuge'));
      await fireEvent.click(screen.getByRole('tab', { name: 'Hooks' }));
      expect(screen.getByText('Lade …')).toBeTruthy();
      fail(new Error('Netz weg'));
      expect(await screen.findByText('Fehler beim Laden: Netz weg')).toBeTruthy();
      // The rest of the page works on.
      await fireEvent.click(screen.getByRole('tab', { name: 'Sprache' }));
      expect(await screen.findByLabelText('Sprache')).toBeTruthy();
    } finally {
      VIEW_LOADERS.hooks = original;
    }
  });

  it('Escape while a turn runs stops it and closes the drawer in the same key press', async () => {
    await mount();
    await fireEvent.click(railButton('Einstellungen'));
    s.isProcessing.set(true);
    host.reset();
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(drawerHeading()).toBeNull();
    await waitFor(() => expect(get(s.isProcessing)).toBe(false));
    expect(host.commands()).toEqual(['stop_all_agents']);
  });
});

describe('drawer and Escape', () => {
  it('Escape that a view used to close its dialog keeps the drawer; the next Escape closes it', async () => {
    await mount();
    await fireEvent.click(railButton('Speicher'));
    await fireEvent.click(screen.getByRole('tab', { name: 'Wissensbasis' }));
    await fireEvent.click(await screen.findByRole('button', { name: '💡 Das merken' }));
    const title = screen.getByPlaceholderText('Kurzer, prägnanter Titel') as HTMLInputElement;
    await fireEvent.input(title, { target: { value: 'halb getippt' } });
    await fireEvent.keyDown(title, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'Neues Wissen speichern' })).toBeNull();
    expect(drawerHeading()).toBe('Speicher');
    await fireEvent.click(screen.getByRole('button', { name: '💡 Das merken' }));
    expect((screen.getByPlaceholderText('Kurzer, prägnanter Titel') as HTMLInputElement).value).toBe('halb getippt');
    await fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'Neues Wissen speichern' })).toBeNull();
    expect(drawerHeading()).toBe('Speicher');
    await fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(drawerHeading()).toBeNull();
  });
});

describe('palette', () => {
  it('Ctrl+K shows, then hides the one palette; Meta+K and the search button show it too', async () => {
    await mount();
    const palette = () => screen.queryAllByRole('dialog', { name: 'Quick-Actions' });
    const key = await fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    expect(key).toBe(false); // default action cancelled
    await waitFor(() => expect(palette()).toHaveLength(1));
    await fireEvent.keyDown(window, { key: 'K', ctrlKey: true });
    await waitFor(() => expect(palette()).toHaveLength(0));
    await fireEvent.keyDown(window, { key: 'k', metaKey: true });
    await waitFor(() => expect(palette()).toHaveLength(1));
    await fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(palette()).toHaveLength(0));
    await fireEvent.click(screen.getByTitle('Suchen (Ctrl+K)'));
    await waitFor(() => expect(palette()).toHaveLength(1));
  });

  it('runs an entry with a host command itself and hands the others to the chat panel', async () => {
    host = installMockHost(window, { script: { broken: { $reject: 'geht nicht' } } });
    const handled: string[] = [];
    await runQuickAction({ id: 'a', label: 'A', command: 'open_terminal', args: { path: '/x' } });
    await runQuickAction({ id: 'b', label: 'B', command: 'list_programs' });
    await runQuickAction({ id: 'c', label: 'C' }); // no handler yet: nothing happens
    setQuickActionHandler((a) => handled.push(a.id));
    await runQuickAction({ id: 'd', label: 'D' });
    await runQuickAction({ id: 'e', label: 'E', command: 'broken' });
    setQuickActionHandler(null);
    expect(host.calls).toEqual([
      { cmd: 'open_terminal', args: { path: '/x' } },
      { cmd: 'list_programs', args: {} },
      { cmd: 'broken', args: {} }
    ]);
    expect(handled).toEqual(['d']);
    expect(console.error).toHaveBeenCalledWith('Quick-Action invoke failed:', 'geht nicht');
  });
});

describe('chat area', () => {
  it('follows chat-detached and chat-reattached; "Zurückholen" closes the chat window', async () => {
    await mount();
    expect(await screen.findByLabelText('Chat', undefined, { timeout: 10000 })).toBeTruthy();
    host.emit('chat-detached');
    expect(await screen.findByText('Chat ist in einem eigenen Fenster.')).toBeTruthy();
    expect(get(s.chatDetached)).toBe(true);
    host.reset();
    await fireEvent.click(screen.getByRole('button', { name: 'Zurückholen' }));
    expect(host.commands()).toEqual(['chat_window_close']);
    host.emit('chat-reattached');
    expect(await screen.findByLabelText('Chat', undefined, { timeout: 10000 })).toBeTruthy();
    expect(screen.queryByText('Chat ist in einem eigenen Fenster.')).toBeNull();
  });
});
