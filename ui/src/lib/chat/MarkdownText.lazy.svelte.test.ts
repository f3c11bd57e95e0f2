// A file of its own: nothing has loaded the Markdown renderer before this test.
import { expect, it } from 'vitest';
import { render, waitFor } from '@testing-library/svelte';
import MarkdownText from './MarkdownText.svelte';
import { markdownModule } from './markdownModule';

it('a text shown before the renderer is loaded appears once it is, as the loaded renderer shows it', async () => {
  expect(markdownModule()).toBeNull();
  const content = 'vorher **fett**\n\n- eins';
  const first = render(MarkdownText, { props: { content } }).container.querySelector('.markdown') as HTMLElement;
  expect(first.innerHTML).toBe('');
  await waitFor(() => expect(first.querySelector('strong')?.textContent).toBe('fett'));
  expect(markdownModule()).not.toBeNull();
  expect([...first.querySelectorAll('ul > li')].map((li) => li.textContent)).toEqual(['eins']);
  // Shown again now that it is loaded: at once, the same.
  const again = render(MarkdownText, { props: { content } }).container.querySelector('.markdown') as HTMLElement;
  expect(again.innerHTML).toBe(first.innerHTML);
});
