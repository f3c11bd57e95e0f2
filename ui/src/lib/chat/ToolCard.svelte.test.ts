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
});
