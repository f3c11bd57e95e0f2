import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import { pendingChanges } from '$lib/state/conversation.svelte';
import ToolCard from './ToolCard.svelte';

let host: MockHost;
afterEach(() => pendingChanges.set([]));

describe('file change card', () => {
  it('an edit of a file that came without its text says so and can still be accepted', async () => {
    host = installMockHost(window, { script: {} });
    // The host sends "" for a file that is not UTF-8 or too large; the edit's input had text.
    pendingChanges.set([
      { toolId: 't1', tool: 'Edit', filePath: '/p/bild.dat', contentBefore: '', contentAfter: '', timestamp: new Date() }
    ]);
    const input = { file_path: '/p/bild.dat', old_string: 'a', new_string: 'b' };
    const call = { id: 't1', tool: 'Edit', input, status: 'done' as const, startedAt: new Date() };
    const { container } = render(ToolCard, { call });
    expect(screen.getByText('Kein Textvergleich möglich')).toBeTruthy();
    expect(container.querySelector('.diff-added')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: /Übernehmen/ }));
    await waitFor(() => expect(host.calls.filter((c) => c.cmd === 'accept_change').map((c) => c.args)).toEqual([{ toolId: 't1' }]));
  });

  it.each([
    ['binary', true, 'Binärdatei: kein Textvergleich möglich'],
    ['too-large', true, 'Datei zu groß für einen Textvergleich (über 16 MiB)'],
    ['unreadable', false, 'Inhalt nicht lesbar (oder über 16 MiB): kein Textvergleich möglich, die Änderung lässt sich nicht zurücksetzen']
  ] as const)('the host names why a change has no text (%s); one that can be set back can be rejected', async (noText, restorable, text) => {
    host = installMockHost(window, { script: { reject_change: 'Datei zurueckgesetzt: /p/datei' } });
    // A Write's input has text of its own: without the host's reason the card could not tell.
    pendingChanges.set([
      { toolId: 't2', tool: 'Write', filePath: '/p/datei', contentBefore: '', contentAfter: 'neu', timestamp: new Date(), noText, ...(restorable ? {} : { restorable }) }
    ]);
    const call = { id: 't2', tool: 'Write', input: { file_path: '/p/datei', content: 'neu' }, status: 'done' as const, startedAt: new Date() };
    const { container } = render(ToolCard, { call });
    expect(screen.getByText(text)).toBeTruthy();
    expect(container.querySelector('.diff-added')).toBeNull();
    expect(screen.getByRole('button', { name: /Übernehmen/ })).toBeTruthy();
    const reject = screen.queryByRole('button', { name: /Verwerfen/ });
    expect(!!reject).toBe(restorable);
    if (!reject) return;
    await fireEvent.click(reject);
    await waitFor(() => expect(host.calls.filter((c) => c.cmd === 'reject_change').map((c) => c.args)).toEqual([{ toolId: 't2' }]));
  });
});
