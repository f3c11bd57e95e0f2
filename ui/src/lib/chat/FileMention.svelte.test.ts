import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render, screen, waitFor } from '@testing-library/svelte';
import { installMockHost, type MockHost, type ScriptEntry } from '../../../test/mockHost.js';
import FileMention from './FileMention.svelte';

let host: MockHost;

function mount(answer: ScriptEntry) {
  host = installMockHost(window, { script: { fuzzy_search_files: answer } });
  return render(FileMention, { query: 'main', visible: true, onSelect: () => {} });
}

const row = { name: 'main.rs', path: 'src/main.rs', full_path: './src/main.rs' };

beforeEach(() => {
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('FileMention', () => {
  it('says in German when the search was cut short, below what it found', async () => {
    const view = mount({ files: [row], truncated: true, entries: 200000 });
    const note = await screen.findByText('Suche abgebrochen nach 200.000 Einträgen — genauer tippen');
    expect(screen.getByText('main.rs')).toBeTruthy();
    const box = view.container.querySelector('.file-mention') as HTMLElement;
    expect(box.lastElementChild).toBe(note);
    expect(host.calls.find((c) => c.cmd === 'fuzzy_search_files')?.args).toEqual({ query: 'main', withStatus: true });
  });

  it('shows the note alone when a cut search found nothing', async () => {
    mount({ files: [], truncated: true, entries: 1234 });
    expect(await screen.findByText('Suche abgebrochen nach 1.234 Einträgen — genauer tippen')).toBeTruthy();
  });

  it('a full search, in either answer shape, shows no note', async () => {
    for (const answer of [{ files: [row], truncated: false, entries: 12 }, [row]]) {
      const view = mount(answer);
      await screen.findByText('main.rs');
      await waitFor(() => expect(view.container.querySelector('.mention-loading')).toBeNull());
      expect(view.container.querySelector('.mention-cut')).toBeNull();
      view.unmount();
    }
  });
});
