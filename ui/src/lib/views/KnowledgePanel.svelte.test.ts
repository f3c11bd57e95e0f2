import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { get } from 'svelte/store';
import KnowledgePanel from './KnowledgePanel.svelte';
import { installMockHost, type MockHost, type ScriptEntry } from '../../../test/mockHost.js';
import * as s from '../../../test/state';
import type { KnowledgeEntry } from '$lib/state/toolviews';

let host: MockHost;

function entry(over: Partial<KnowledgeEntry> = {}): KnowledgeEntry {
  return {
    id: 1,
    category: 'pattern',
    title: 'Eintrag',
    content: 'Inhalt',
    tags: null,
    priority: 2,
    status: 'active',
    related_ids: null,
    source: null,
    created_at: '2024-03-01 10:00:00',
    updated_at: '2024-03-05 07:08:09',
    ...over
  };
}

const CONNECTED: Record<string, ScriptEntry> = {
  test_knowledge_connection: 'Verbunden! 3 Einträge in der Wissensbasis',
  get_knowledge_categories: [{ name: 'pattern', count: 2 }, { name: 'misc', count: 1 }],
  get_recent_knowledge: [entry()]
};

async function mount(script: Record<string, ScriptEntry> = CONNECTED) {
  host = installMockHost(window, { script });
  const view = render(KnowledgePanel);
  await waitFor(() => expect(screen.queryByText('Verbunden') ?? screen.queryByText('Offline')).toBeTruthy());
  await settle();
  return view;
}

async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
}

const field = () => screen.getByPlaceholderText('Wissensbasis durchsuchen...') as HTMLInputElement;
const chips = () => within(screen.getByRole('group', { name: 'Kategorien' })).getAllByRole('button').map((b) => b.textContent?.trim());
const items = () => [...document.querySelectorAll('.item')] as HTMLElement[];
const saveDialog = () => screen.queryByRole('dialog', { name: 'Neues Wissen speichern' });

beforeEach(() => {
  s.activeKnowledgeHints.set([]);
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('connection', () => {
  it('a failed test shows the error box; a reconnect that succeeds shows the empty search view with no further call', async () => {
    await mount({ test_knowledge_connection: { $reject: 'Verbindungsfehler: X' } });
    expect(screen.getByText('Offline').getAttribute('title')).toBe('Verbindungsfehler: X');
    expect(screen.getByText('Verbindung zur Wissensbasis fehlgeschlagen.')).toBeTruthy();
    expect(screen.getByText('Verbindungsfehler: X')).toBeTruthy();
    expect(screen.queryByPlaceholderText('Wissensbasis durchsuchen...')).toBeNull();
    expect(console.error).toHaveBeenCalledWith('❌ Wissensbasis-Verbindung fehlgeschlagen:', 'Verbindungsfehler: X');
    expect(host.commands()).toEqual(['test_knowledge_connection']);

    host.answer('test_knowledge_connection', 'Verbunden! 0 Einträge in der Wissensbasis');
    await fireEvent.click(screen.getByRole('button', { name: '🔄 Erneut verbinden' }));
    await screen.findByPlaceholderText('Wissensbasis durchsuchen...');
    await settle();
    expect(screen.getByText('Verbunden')).toBeTruthy();
    expect(chips()).toEqual(['Alle']);
    expect(screen.getByText('Keine Einträge vorhanden')).toBeTruthy();
    expect(host.commands()).toEqual(['test_knowledge_connection', 'test_knowledge_connection']);
    expect(console.log).toHaveBeenCalledWith('✅ Wissensbasis:', 'Verbunden! 0 Einträge in der Wissensbasis');
  });

  it("keeps the server's text and names the settings to set and that the rest works without it", async () => {
    const socket = "Verbindungsfehler: Can't connect to local server through socket '/run/mysqld/mysqld.sock' (2)";
    await mount({ test_knowledge_connection: { $reject: socket } });
    const box = screen.getByRole('alert');
    expect(within(box).getByText(socket)).toBeTruthy();
    const hint = box.querySelector('.setup-hint')?.textContent?.replace(/\s+/g, ' ') ?? '';
    for (const name of ['CLAUDE_MYSQL_HOST', 'CLAUDE_MYSQL_USER', 'CLAUDE_MYSQL_PASS', 'CLAUDE_MYSQL_DB', '[client]', '~/.my.cnf'])
      expect(hint).toContain(name);
    expect(hint).toContain('Ohne Wissensbasis funktioniert der Rest des Programms wie gewohnt.');

    host.answer('test_knowledge_connection', 'Verbunden! 0 Einträge in der Wissensbasis');
    await fireEvent.click(screen.getByRole('button', { name: '🔄 Erneut verbinden' }));
    await screen.findByPlaceholderText('Wissensbasis durchsuchen...');
    expect(document.querySelector('.setup-hint')).toBeNull();
  });

  it('a good mount tests, then loads categories, then the recent list; failures only reach the console', async () => {
    await mount();
    expect(host.calls).toEqual([
      { cmd: 'test_knowledge_connection', args: {} },
      { cmd: 'get_knowledge_categories', args: {} },
      { cmd: 'get_recent_knowledge', args: { limit: 10, category: null } }
    ]);
    expect(chips()).toEqual(['Alle', '📋 pattern (2)', '📦 misc (1)']);
    expect(items()).toHaveLength(1);

    await mount({ ...CONNECTED, get_knowledge_categories: { $reject: 'kaputt' }, get_recent_knowledge: { $reject: 'weg' } });
    expect(console.error).toHaveBeenCalledWith('Fehler beim Laden der Kategorien:', 'kaputt');
    expect(console.error).toHaveBeenCalledWith('Fehler beim Laden:', 'weg');
    expect(host.commands()).toEqual(['test_knowledge_connection', 'get_knowledge_categories', 'get_recent_knowledge']);
  });
});

describe('list', () => {
  it('shows relevance only for search hits, cut content, date and the detail of an entry', async () => {
    const hundred = 'x'.repeat(100);
    await mount({
      ...CONNECTED,
      get_recent_knowledge: [entry({ id: 1, content: hundred, tags: 'rust, async' })],
      search_knowledge: [
        { entry: entry({ id: 2, title: 'Treffer', content: 'y'.repeat(101) }), relevance: 1.26 },
        { entry: entry({ id: 3, title: 'Null', content: 'z'.repeat(99) + '😀', priority: 7, source: 'Tallowick' }), relevance: 0 }
      ]
    });
    const [recent] = items();
    expect(recent.querySelector('.relevance')).toBeNull();
    expect(recent.querySelector('.item-content')?.textContent).toBe(hundred);
    expect(recent.querySelector('.tags')?.textContent).toBe('rust, async');
    expect(recent.querySelector('.date')?.textContent).toBe('05.03.24');

    await fireEvent.input(field(), { target: { value: 'treffer' } });
    await fireEvent.keyDown(field(), { key: 'Enter' });
    await settle();
    const [hit, zero] = items();
    expect(hit.querySelector('.relevance')?.textContent).toBe('1.3');
    expect(hit.querySelector('.item-content')?.textContent).toBe('y'.repeat(100) + '...');
    expect(zero.querySelector('.relevance')).toBeNull();
    // The emoji would be split at the cut: it is left out whole.
    expect(zero.querySelector('.item-content')?.textContent).toBe('z'.repeat(99) + '...');
    expect(zero.querySelector('.tags')).toBeNull();

    await fireEvent.click(zero);
    const dialog = screen.getByRole('dialog', { name: 'Null' });
    const facts = [...dialog.querySelectorAll('.facts > div')].map((d) => d.textContent);
    expect(facts).toEqual(['Kategorie:pattern', 'Priorität:', 'Quelle:Tallowick', 'Aktualisiert:05.03.24']);
    expect(dialog.querySelector('pre')?.textContent).toBe('z'.repeat(99) + '😀');
    expect(zero.classList.contains('selected')).toBe(true);
    await fireEvent.click(dialog); // inside: stays
    expect(screen.queryByRole('dialog', { name: 'Null' })).toBeTruthy();
    await fireEvent.click(dialog.parentElement!); // the backdrop
    expect(screen.queryByRole('dialog', { name: 'Null' })).toBeNull();
  });

  it('shows server text as text, never as markup', async () => {
    const bad = '<img src=x onerror=alert(1)>';
    await mount({ ...CONNECTED, get_recent_knowledge: [entry({ title: bad, content: `**fett** ${bad}`, tags: bad, source: bad })] });
    expect(screen.getByText(bad, { selector: '.title' })).toBeTruthy();
    await fireEvent.click(items()[0]);
    expect(document.querySelector('img')).toBeNull();
    expect(screen.getByRole('dialog').querySelector('pre')?.textContent).toBe(`**fett** ${bad}`);
    expect(document.querySelector('strong, b')).toBeNull();
  });

  it('priority labels in the detail dialog', async () => {
    const list = [1, 2, 3, 4, 0].map((priority, i) => entry({ id: i + 1, title: `P${priority}`, priority }));
    await mount({ ...CONNECTED, get_recent_knowledge: list });
    const labels: string[] = [];
    for (const [i, item] of items().entries()) {
      await fireEvent.click(item);
      labels.push(screen.getByRole('dialog', { name: list[i].title }).querySelectorAll('.facts dd')[1].textContent ?? '');
      await fireEvent.click(screen.getByTitle('Schliessen'));
    }
    expect(labels).toEqual(['Kritisch', 'Hoch', 'Normal', 'Niedrig', '']);
  });
});

describe('search', () => {
  it('Enter searches from the field only; blank text loads the recent list; a chip loads its recent list', async () => {
    await mount({ ...CONNECTED, search_knowledge: [] });
    host.reset();

    await fireEvent.input(field(), { target: { value: '   ' } });
    await fireEvent.keyDown(field(), { key: 'Enter' });
    await settle();
    await fireEvent.input(field(), { target: { value: ' async ' } });
    await fireEvent.keyDown(field(), { key: 'Enter', shiftKey: true });
    await fireEvent.keyDown(field(), { key: 'Enter', isComposing: true });
    await fireEvent.keyDown(field(), { key: 'Enter', keyCode: 229 });
    await fireEvent.keyDown(document.body, { key: 'Enter' });
    await settle();
    expect(host.calls).toEqual([{ cmd: 'get_recent_knowledge', args: { limit: 10, category: null } }]);

    await fireEvent.keyDown(field(), { key: 'Enter' });
    await settle();
    expect(host.calls.at(-1)).toEqual({ cmd: 'search_knowledge', args: { query: ' async ', category: null, limit: 20 } });
    expect(screen.getByText('Keine Treffer für " async "')).toBeTruthy();

    await fireEvent.click(screen.getByRole('button', { name: '📦 misc (1)' }));
    await settle();
    expect(host.calls.at(-1)).toEqual({ cmd: 'get_recent_knowledge', args: { limit: 10, category: 'misc' } });
    expect(screen.getByRole('button', { name: '📦 misc (1)' }).getAttribute('aria-pressed')).toBe('true');
    await fireEvent.click(screen.getByRole('button', { name: 'Suchen' }));
    await settle();
    expect(host.calls.at(-1)).toEqual({ cmd: 'search_knowledge', args: { query: ' async ', category: 'misc', limit: 20 } });
    await fireEvent.click(screen.getByRole('button', { name: 'Alle' }));
    await settle();
    expect(host.calls.at(-1)).toEqual({ cmd: 'get_recent_knowledge', args: { limit: 10, category: null } });
  });

  it('a running request shows ⏳ and disables the button; a failed search keeps the list; a late answer does not win', async () => {
    await mount();
    const answers: ((v: unknown) => void)[] = [];
    host.answer('search_knowledge', () => new Promise((r) => answers.push(r)));
    await fireEvent.input(field(), { target: { value: 'a' } });
    await fireEvent.keyDown(field(), { key: 'Enter' });
    const button = screen.getByRole('button', { name: 'Suchen' }) as HTMLButtonElement;
    expect([button.textContent?.trim(), button.disabled]).toEqual(['⏳', true]);
    await fireEvent.keyDown(field(), { key: 'Enter' }); // ignored while loading
    expect(answers).toHaveLength(1);
    await fireEvent.click(screen.getByRole('button', { name: 'Alle' })); // a newer request
    await settle();
    answers[0]([{ entry: entry({ id: 9, title: 'Spät' }), relevance: 2 }]);
    await settle();
    expect(screen.queryByText('Spät')).toBeNull();
    expect([button.textContent?.trim(), button.disabled]).toEqual(['🔍', false]);

    host.reject('search_knowledge', 'Syntaxfehler');
    await fireEvent.keyDown(field(), { key: 'Enter' });
    await settle();
    expect(console.error).toHaveBeenCalledWith('Suchfehler:', 'Syntaxfehler');
    expect(items().map((i) => i.querySelector('.title')?.textContent)).toEqual(['Eintrag']);
    expect(button.disabled).toBe(false);
  });
});

describe('save dialog', () => {
  async function openForm() {
    await fireEvent.click(screen.getByRole('button', { name: '💡 Das merken' }));
    const d = saveDialog()!;
    const q = within(d);
    return {
      d,
      title: q.getByPlaceholderText('Kurzer, prägnanter Titel') as HTMLInputElement,
      content: q.getByPlaceholderText('Beschreibung, Code-Snippets, Erkenntnisse...') as HTMLTextAreaElement,
      tags: q.getByPlaceholderText('z.B. rust, async, debugging') as HTMLInputElement,
      save: q.getByRole('button', { name: '💾 Speichern' }) as HTMLButtonElement
    };
  }

  it('sends the entry with null tags, reloads both lists and resets the form', async () => {
    await mount({ ...CONNECTED, save_knowledge: 42 });
    const f = await openForm();
    expect([...f.d.querySelectorAll('select')].map((sel) => [...sel.options].map((o) => o.textContent))).toEqual([
      ['📋 Pattern', '📊 Dolibarr', '🏦 FinTS', '⚙️ Setup', '📁 Projekt', '🔗 IDs'],
      ['1 - Kritisch', '2 - Hoch', '3 - Normal', '4 - Niedrig']
    ]);
    await fireEvent.input(f.title, { target: { value: '   ' } });
    await fireEvent.input(f.content, { target: { value: 'Text' } });
    expect(f.save.disabled).toBe(true);
    await fireEvent.input(f.title, { target: { value: ' Titel ' } });
    expect(f.save.disabled).toBe(false);
    host.reset();
    await fireEvent.keyDown(f.content, { key: 'Enter' });
    await fireEvent.keyDown(f.title, { key: 'Enter' });
    await settle();
    expect(host.calls).toEqual([]);

    await fireEvent.click(f.save);
    await settle();
    expect(host.calls).toEqual([
      {
        cmd: 'save_knowledge',
        args: { entry: { category: 'pattern', title: ' Titel ', content: 'Text', tags: null, priority: 2, source: 'Tallowick' } }
      },
      { cmd: 'get_knowledge_categories', args: {} },
      { cmd: 'get_recent_knowledge', args: { limit: 10, category: null } }
    ]);
    expect(console.log).toHaveBeenCalledWith('✅ Gespeichert mit ID:', 42);
    expect(saveDialog()).toBeNull();
    const again = await openForm();
    expect([again.title.value, again.content.value, again.tags.value]).toEqual(['', '', '']);
  });

  it('a chosen category and priority are sent; a rejected save keeps dialog and values', async () => {
    await mount({ ...CONNECTED, save_knowledge: { $reject: 'Duplicate entry' } });
    const f = await openForm();
    const [category, priority] = [...f.d.querySelectorAll('select')];
    await fireEvent.change(category, { target: { value: 'fints' } });
    priority.selectedIndex = 0;
    await fireEvent.change(priority);
    await fireEvent.input(f.title, { target: { value: 'T' } });
    await fireEvent.input(f.content, { target: { value: 'C' } });
    await fireEvent.input(f.tags, { target: { value: 'a, b' } });
    host.reset();
    await fireEvent.click(f.save);
    await settle();
    expect(host.calls).toEqual([
      { cmd: 'save_knowledge', args: { entry: { category: 'fints', title: 'T', content: 'C', tags: 'a, b', priority: 1, source: 'Tallowick' } } }
    ]);
    expect(console.error).toHaveBeenCalledWith('Fehler beim Speichern:', 'Duplicate entry');
    expect(saveDialog()).toBeTruthy();
    expect([f.title.value, f.content.value, f.tags.value, category.value]).toEqual(['T', 'C', 'a, b', 'fints']);
  });

  it('Abbrechen, backdrop and Escape close it without clearing; Escape is marked as used only when it closes a dialog', async () => {
    await mount();
    let f = await openForm();
    await fireEvent.input(f.title, { target: { value: 'halb' } });
    await fireEvent.click(within(f.d).getByRole('button', { name: 'Abbrechen' }));
    expect(saveDialog()).toBeNull();
    f = await openForm();
    expect(f.title.value).toBe('halb');
    await fireEvent.click(f.d.parentElement!);
    expect(saveDialog()).toBeNull();

    f = await openForm();
    const used = !(await fireEvent.keyDown(f.title, { key: 'Escape' }));
    expect([used, saveDialog()]).toEqual([true, null]);
    const unused = !(await fireEvent.keyDown(document.body, { key: 'Escape' }));
    expect(unused).toBe(false);
    expect((await openForm()).title.value).toBe('halb');
  });
});

describe('active hints', () => {
  it('follows the store; ✕ empties it and those entries are not counted when the tool ends', async () => {
    await mount();
    await s.setupEventListeners();
    try {
      const hint = entry({ id: 7, title: 'Tipp', content: 'h'.repeat(151), category: 'setup' });
      host.answer('get_tool_hints', [hint]);
      host.emit('tool-start', { id: 't1', tool: 'Bash', input: { command: 'ls' } });
      const box = await screen.findByLabelText('Aktive Hints');
      expect(box.querySelector('.hint-title')?.textContent).toBe('⚙️ Tipp');
      expect(box.querySelector('.hint-content')?.textContent).toBe('h'.repeat(150) + '...');

      await fireEvent.click(within(box).getByRole('button', { name: '✕' }));
      expect(get(s.activeKnowledgeHints)).toEqual([]);
      expect(screen.queryByLabelText('Aktive Hints')).toBeNull();
      host.reset();
      host.emit('tool-end', { id: 't1', tool: 'Bash', success: true, output: 'ok' });
      await settle();
      expect(host.commands()).not.toContain('track_knowledge_hit');
      expect(host.commands()).toContain('fire_hook');
    } finally {
      s.teardownEventListeners();
    }
  });
});
