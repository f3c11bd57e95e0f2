import { beforeAll, describe, expect, it, vi } from 'vitest';
import { render } from '@testing-library/svelte';
import MarkdownText from './MarkdownText.svelte';
import { MarkdownBlocks, renderMarkdown } from './markdown';
import { loadMarkdown } from './markdownModule';

function shown(content: string): HTMLElement {
  const { container } = render(MarkdownText, { props: { content } });
  return container.querySelector('.markdown') as HTMLElement;
}

const texts = (root: ParentNode, selector: string) =>
  [...root.querySelectorAll(selector)].map((e) => e.textContent?.trim());

// The page loads the renderer before it shows stored messages (MarkdownText.lazy tests the other way).
beforeAll(() => loadMarkdown());

describe('Markdown constructs in a message', () => {
  it.each([
    ['unordered list', '- eins\n- zwei', (m: HTMLElement) => expect(texts(m, 'ul > li')).toEqual(['eins', 'zwei'])],
    [
      'ordered list with its start',
      '3. drei\n4. vier',
      (m: HTMLElement) => {
        expect(m.querySelector('ol')?.getAttribute('start')).toBe('3');
        expect(texts(m, 'ol > li')).toEqual(['drei', 'vier']);
      }
    ],
    [
      'nested list inside its item',
      '- außen\n  - innen\n    1. tief',
      (m: HTMLElement) => {
        expect(texts(m, 'ul > li > ul > li > ol > li')).toEqual(['tief']);
        expect(m.querySelectorAll('ul ul').length).toBe(1);
      }
    ],
    [
      'blockquote',
      '> zitiert\n> weiter',
      (m: HTMLElement) => expect(m.querySelector('blockquote')?.textContent).toContain('zitiert')
    ],
    [
      'task list: open and done differ',
      '- [ ] offen\n- [x] erledigt',
      (m: HTMLElement) => {
        const items = [...m.querySelectorAll('li')];
        expect(items.map((li) => li.className)).toEqual(['task-item', 'task-item done']);
        const boxes = items.map((li) => li.querySelector('input') as HTMLInputElement);
        expect(boxes.map((b) => [b.type, b.checked, b.disabled])).toEqual([
          ['checkbox', false, true],
          ['checkbox', true, true]
        ]);
        expect(items.map((li) => li.textContent?.trim())).toEqual(['offen', 'erledigt']);
      }
    ],
    [
      'loose task list keeps its boxes',
      '- [x] erledigt\n\n- [ ] offen',
      (m: HTMLElement) => {
        expect([...m.querySelectorAll('li')].map((li) => li.className)).toEqual(['task-item done', 'task-item']);
        expect(m.querySelectorAll('li > p > input[type="checkbox"][disabled]').length).toBe(2);
      }
    ],
    [
      'table: header cells apart, alignment kept',
      '| Zeilen | Status |\n| ---: | :---: |\n| 12 | ok |',
      (m: HTMLElement) => {
        expect(texts(m, 'thead th')).toEqual(['Zeilen', 'Status']);
        expect([...m.querySelectorAll('th')].map((th) => th.getAttribute('align'))).toEqual(['right', 'center']);
        expect(texts(m, 'tbody td')).toEqual(['12', 'ok']);
      }
    ],
    [
      'a 40,000-character word stays whole in its paragraph',
      'x'.repeat(40_000),
      (m: HTMLElement) => expect(m.querySelector('p')?.textContent).toBe('x'.repeat(40_000))
    ],
    [
      'a long code line stays one line of its block',
      '```\n' + 'a;'.repeat(20_000) + '\n```',
      (m: HTMLElement) => expect(m.querySelector('.code-block-wrapper pre code')?.textContent).toBe('a;'.repeat(20_000))
    ]
  ])('%s', (_name, content, expectShown) => expectShown(shown(content)));
});

describe('checkboxes through the sanitiser', () => {
  it.each([
    ['a task box stays, disabled', '<input type="checkbox" checked>', 'input[type="checkbox"][checked][disabled]', 1],
    ['a box made enabled is disabled again', '<input type="checkbox">', 'input[type="checkbox"][disabled]', 1],
    ['a text field goes', '<input type="text" value="x">', 'input', 0],
    ['an input without a type goes', '<input value="x">', 'input', 0],
    ['handlers and names go', '<input type="checkbox" onclick="alert(1)" name="n">', 'input[onclick], input[name]', 0]
  ])('%s', (_name, html, selector, count) => {
    const t = document.createElement('template');
    t.innerHTML = renderMarkdown(html);
    expect(t.content.querySelectorAll(selector).length).toBe(count);
  });
});

describe('a text that changes', () => {
  // The shown nodes, serialised, against the whole text's HTML read the same way.
  const same = (html: string) => {
    const t = document.createElement('template');
    t.innerHTML = html;
    return t.innerHTML;
  };
  // The shown nodes serialised as if the parts of a long text were not there.
  const unparted = (root: HTMLElement) => {
    const copy = root.cloneNode(true) as HTMLElement;
    for (const part of copy.querySelectorAll('.markdown-part')) part.replaceWith(...part.childNodes);
    return copy.innerHTML;
  };

  // A clock that only the rendering moves: each render takes 40 ms. The spy
  // on the renders, and a way to let time pass.
  const slowRenders = () => {
    let clock = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => clock);
    const real = MarkdownBlocks.prototype.render;
    const renders = vi.spyOn(MarkdownBlocks.prototype, 'render').mockImplementation(function (this: MarkdownBlocks, d?: number) {
      clock += 40;
      return real.call(this, d);
    });
    return { renders, pass: (ms: number) => (clock += ms) };
  };

  it('keeps the nodes of finished blocks while it grows, and shows what the whole text renders to', async () => {
    const { container, rerender } = render(MarkdownText, { props: { content: 'Erster Absatz.\n\nZwei' } });
    const root = container.querySelector('.markdown') as HTMLElement;
    const first = root.querySelector('p');
    const steps = ['Erster Absatz.\n\nZwei und drei\n\n- a', 'Erster Absatz.\n\nZwei und drei\n\n- a\n- b\n\n> Ende', 'Anders.'];
    // Changes are shown with the next frame.
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    for (const content of steps.slice(0, 2)) {
      await rerender({ content });
      await frame();
      expect(root.innerHTML).toBe(same(renderMarkdown(content)));
    }
    expect(root.querySelector('p')).toBe(first);
    await rerender({ content: steps[2] });
    await frame();
    expect(root.innerHTML).toBe(same(renderMarkdown(steps[2])));
  });

  it('puts the first change of a frame in at once, and later ones of the same frame with the next', async () => {
    // The page's frame clock: the time of the frame being made.
    const timeline = { currentTime: 100 };
    Object.defineProperty(document, 'timeline', { value: timeline, configurable: true });
    try {
      const { container, rerender } = render(MarkdownText, { props: { content: 'Eins' } });
      const root = container.querySelector('.markdown') as HTMLElement;
      timeline.currentTime = 116;
      await rerender({ content: 'Eins zwei' });
      expect(root.textContent?.trim()).toBe('Eins zwei');
      await rerender({ content: 'Eins zwei drei' });
      expect(root.textContent?.trim()).toBe('Eins zwei');
      await new Promise((r) => requestAnimationFrame(r));
      expect(root.textContent?.trim()).toBe('Eins zwei drei');
    } finally {
      delete (document as { timeline?: unknown }).timeline;
    }
  });

  it('brings a growing text that is slow to render up to date less often, and shows its last state', async () => {
    const { renders, pass } = slowRenders();
    try {
      // One paragraph of 60,000 characters.
      const big = 'Wort '.repeat(12000);
      const { container, rerender } = render(MarkdownText, { props: { content: `${big}A` } });
      const root = container.querySelector('.markdown') as HTMLElement;
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      await rerender({ content: `${big}A B` });
      await frame();
      expect(root.textContent).toContain('A B');
      // Within the 40 ms after that render, frames pass without one.
      renders.mockClear();
      await rerender({ content: `${big}A B C` });
      for (let i = 0; i < 3; i++) await frame();
      expect([renders.mock.calls.length, root.textContent?.includes('A B C')]).toEqual([0, false]);
      pass(40);
      await frame();
      await frame();
      expect(root.innerHTML).toBe(same(renderMarkdown(`${big}A B C`)));
    } finally {
      vi.restoreAllMocks();
    }
  });

  it('a text that keeps changing is rendered a slice a frame, and the rest once it rests', async () => {
    // Every render overruns its time: one block each.
    const { renders } = slowRenders();
    try {
      const text = (n: number) => Array.from({ length: n }, (_, i) => `Absatz ${i} mit **fett**.`).join('\n\n');
      const { container, rerender } = render(MarkdownText, { props: { content: text(12) } });
      const root = container.querySelector('.markdown') as HTMLElement;
      // A short new text is shown whole at once, however long that takes.
      expect([root.querySelectorAll('p').length, root.querySelector('.markdown-pending')]).toEqual([12, null]);
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const perFrame: number[] = [];
      for (let n = 20; n <= 60; n += 10) {
        renders.mockClear();
        await rerender({ content: text(n) });
        await frame();
        perFrame.push(renders.mock.calls.length);
      }
      // No slice between two frames while it changes: each frame renders once.
      expect(perFrame).toEqual([1, 1, 1, 1, 1]);
      expect(root.querySelectorAll('p').length).toBeLessThan(60);
      await vi.waitFor(() => expect(root.innerHTML).toBe(same(renderMarkdown(text(60)))), { timeout: 20000, interval: 20 });
    } finally {
      vi.restoreAllMocks();
    }
  }, 30000);

  it('renders a large text the end first, the rest in slices, to the same HTML', async () => {
    const text = Array.from({ length: 3000 }, (_, i) => `Absatz ${i} mit **fett** und [Link](https://example.org/${i}).`).join('\n\n');
    const root = shown(text);
    // The first slice shows the end; the start waits behind a placeholder.
    expect(root.querySelector('.markdown-pending')).not.toBeNull();
    expect(root.lastElementChild?.textContent).toContain('Absatz 2999');
    await vi.waitFor(() => expect(root.querySelector('.markdown-pending')).toBeNull(), { timeout: 60000, interval: 50 });
    expect(unparted(root)).toBe(same(renderMarkdown(text)));
    // Its blocks stand in parts of a bounded size, right under the root.
    const parts = [...root.children];
    expect(parts.every((p) => p.className === 'markdown-part' && p.childElementCount <= 64)).toBe(true);
    expect(parts.length).toBeGreaterThanOrEqual(3000 / 64);
  }, 90000);

  it('a long streamed text keeps its nodes in parts and shows what the whole text renders to', async () => {
    const para = (i: number) => `Absatz ${i} mit **fett**.`;
    const steps = [
      // Short: right in the root; long: in parts; a change at the end, inside the last part
      // and in the middle (a definition that arrives late renders a reference before it again).
      Array.from({ length: 100 }, (_, i) => para(i)).join('\n\n'),
      Array.from({ length: 300 }, (_, i) => (i === 150 ? '[Doku] hier' : para(i))).join('\n\n'),
      Array.from({ length: 300 }, (_, i) => (i === 150 ? '[Doku] hier' : para(i))).join('\n\n') + ' weiter\n\n- a\n- b',
      Array.from({ length: 300 }, (_, i) => (i === 150 ? '[Doku] hier' : para(i))).join('\n\n') +
        ' weiter\n\n- a\n- b\n\n[doku]: https://example.org/d\n\nEnde.'
    ];
    const { container, rerender } = render(MarkdownText, { props: { content: steps[0] } });
    const root = container.querySelector('.markdown') as HTMLElement;
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    await vi.waitFor(() => expect(root.querySelector('.markdown-pending')).toBeNull(), { timeout: 20000, interval: 20 });
    expect([root.querySelector('.markdown-part'), root.innerHTML]).toEqual([null, same(renderMarkdown(steps[0]))]);
    const first = root.querySelector('p');
    for (const content of steps.slice(1)) {
      await rerender({ content });
      await frame();
      await vi.waitFor(() => expect(unparted(root)).toBe(same(renderMarkdown(content))), { timeout: 20000, interval: 20 });
      expect(root.querySelector('p')).toBe(first);
      expect([...root.children].every((p) => p.className === 'markdown-part' && p.childElementCount <= 64)).toBe(true);
    }
    expect(root.querySelector('a[href="https://example.org/d"]')?.textContent).toBe('Doku');
  }, 60000);
});
