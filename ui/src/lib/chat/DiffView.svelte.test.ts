import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import DiffView from './DiffView.svelte';
import { DIFF_FIRST_ROWS, DIFF_ROW_LIMIT, DIFF_ROW_STEP, NO_TEXT_DIFF } from './diff';

const rowsOf = (c: HTMLElement) => c.querySelectorAll('.diff-line').length;

describe('DiffView', () => {
  it('a 50,000-line diff shows its hunks in a bounded number of rows, the rest on request', async () => {
    // A change in every 10th line: 5,000 hunks of 8 lines with 3 unchanged lines between them.
    const a = Array.from({ length: 50000 }, (_, i) => `line ${i}`);
    const b = a.map((l, i) => (i % 10 === 5 ? `${l}!` : l));
    const { container } = render(DiffView, { oldText: a.join('\n'), newText: b.join('\n'), fileName: '/p/big.txt' });
    expect(screen.getByText('+5000')).toBeTruthy();
    expect(screen.getByText('-5000')).toBeTruthy();
    // Few rows at first, more while scrolling down, up to the bound.
    expect(rowsOf(container)).toBe(DIFF_FIRST_ROWS);
    // Queries by role walk the whole document; the buttons are found by class.
    const button = (sel: string) => container.querySelector(sel) as HTMLButtonElement;
    expect(button('.diff-more')).toBeNull();
    const body = container.querySelector('.diff-body') as HTMLElement;
    await fireEvent.scroll(body);
    expect(rowsOf(container)).toBe(Math.min(DIFF_ROW_LIMIT, DIFF_FIRST_ROWS + DIFF_ROW_STEP));
    for (let i = 0; i < DIFF_ROW_LIMIT / DIFF_ROW_STEP + 1; i++) await fireEvent.scroll(body);
    expect(rowsOf(container)).toBe(DIFF_ROW_LIMIT);
    // 40,000 lines of hunks in all (the full view is bounded alike).
    expect(button('.diff-more').textContent).toBe('Alle 40000 Zeilen zeigen');
    await fireEvent.click(button('.diff-more'));
    expect(rowsOf(container)).toBe(DIFF_ROW_LIMIT + DIFF_ROW_STEP);
  }, 120_000); // thousands of rows are slow to build in the test document

  it('separates hunks by the count of unchanged lines between them', () => {
    const a = Array.from({ length: 100 }, (_, i) => `l${i}`);
    const b = a.map((l, i) => (i === 10 || i === 80 ? 'x' : l));
    const { container } = render(DiffView, { oldText: a.join('\n'), newText: b.join('\n') });
    expect(screen.getByText('… 63 unveränderte Zeilen …')).toBeTruthy();
    expect(rowsOf(container)).toBe(2 * 8 + 1);
  });

  it('a change without its texts says so and can still be accepted and rejected', async () => {
    const onAccept = vi.fn();
    const onReject = vi.fn();
    const { container } = render(DiffView, {
      oldText: '',
      newText: '',
      fileName: '/p/bild.png',
      unavailable: NO_TEXT_DIFF,
      interactive: true,
      toolId: 't1',
      onAccept,
      onReject
    });
    expect(screen.getByText(NO_TEXT_DIFF)).toBeTruthy();
    expect(container.textContent).not.toContain('+0');
    await fireEvent.click(screen.getByRole('button', { name: /Übernehmen/ }));
    await fireEvent.click(screen.getByRole('button', { name: /Verwerfen/ }));
    expect([onAccept.mock.calls, onReject.mock.calls]).toEqual([[['t1']], [['t1']]]);
  });
});
