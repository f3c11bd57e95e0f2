// A file of its own: the renderer's first load fails here.
import { expect, it, vi } from 'vitest';
import { render, waitFor } from '@testing-library/svelte';

const failing = vi.hoisted(() => ({ left: 1 }));
vi.mock('./markdown', async (original) => {
  if (failing.left > 0) {
    failing.left--;
    throw new Error('Modul nicht geladen');
  }
  return original();
});

import MarkdownText from './MarkdownText.svelte';
import { markdownModule } from './markdownModule';

it('a renderer that fails to load leaves the text shown plain, then rendered once a later load succeeds', async () => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  const content = 'vorher **fett**\n\n- eins';
  const { container, rerender } = render(MarkdownText, { props: { content } });
  const root = container.querySelector('.markdown') as HTMLElement;
  await waitFor(() => expect(root.textContent).toBe(content));
  expect(root.classList.contains('plain')).toBe(true);
  expect(markdownModule()).toBeNull();
  // A change while it is plain shows at once.
  await rerender({ content: content + ' zwei' });
  expect(root.textContent).toBe(content + ' zwei');
  await waitFor(() => expect(root.querySelector('strong')?.textContent).toBe('fett'), { timeout: 5000 });
  expect(root.classList.contains('plain')).toBe(false);
  expect([...root.querySelectorAll('ul > li')].map((li) => li.textContent)).toEqual(['eins zwei']);
  expect(markdownModule()).not.toBeNull();
});
