import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { createRawSnippet } from 'svelte';
import Search from '@lucide/svelte/icons/search';
import Icon from './Icon.svelte';
import Tooltip from './Tooltip.svelte';
import TabBar from './TabBar.svelte';
import Dialog from './Dialog.svelte';

afterEach(() => vi.useRealTimers());

describe('Icon', () => {
  it.each([
    [undefined, '16'],
    ['sm', '14'],
    ['lg', '20'],
    ['md', '16'],
    [24, '24']
  ])('size %j draws at %s px', (size, px) => {
    const { container } = render(Icon, { props: { icon: Search, ...(size === undefined ? {} : { size }) } });
    const svg = container.querySelector('svg')!;
    expect([svg.getAttribute('width'), svg.getAttribute('height')]).toEqual([px, px]);
    expect(svg.getAttribute('stroke-width')).toBe('2');
  });
});

describe('Tooltip', () => {
  const children = createRawSnippet(() => ({ render: () => '<button>Ziel</button>' }));

  it('shows after resting 0.4 s on the content, not when the pointer only passes', async () => {
    vi.useFakeTimers();
    render(Tooltip, { props: { text: 'Hilfe', placement: 'right', children } });
    const wrap = screen.getByText('Ziel').parentElement!;
    await fireEvent.pointerEnter(wrap);
    await vi.advanceTimersByTimeAsync(399);
    await fireEvent.pointerLeave(wrap);
    await vi.advanceTimersByTimeAsync(1000);
    expect(screen.queryByRole('tooltip')).toBeNull();

    await fireEvent.pointerEnter(wrap);
    await vi.advanceTimersByTimeAsync(400);
    const tip = screen.getByRole('tooltip');
    expect(tip.textContent).toBe('Hilfe');
    expect(tip.classList.contains('right')).toBe(true);
    await fireEvent.pointerLeave(wrap);
    expect(screen.queryByRole('tooltip')).toBeNull();
  });

  it('shows while the focus is inside the content', async () => {
    vi.useFakeTimers();
    render(Tooltip, { props: { text: 'Fokus', children } });
    await fireEvent.focusIn(screen.getByText('Ziel'));
    await vi.advanceTimersByTimeAsync(400);
    expect(screen.getByRole('tooltip').classList.contains('top')).toBe(true);
    await fireEvent.focusOut(screen.getByText('Ziel'));
    expect(screen.queryByRole('tooltip')).toBeNull();
  });
});

describe('TabBar', () => {
  it('marks the active tab, shows numeric counts only and reports a choice', async () => {
    const onSelect = vi.fn();
    render(TabBar, {
      props: { items: [{ id: 'a', label: 'Eins', count: 0 }, { id: 'b', label: 'Zwei' }], active: 'b', onSelect, size: 'sm' }
    });
    const tabs = screen.getAllByRole('tab');
    expect(tabs.map((t) => [t.textContent?.replace(/\s+/g, ' ').trim(), t.getAttribute('aria-selected')])).toEqual([
      ['Eins 0', 'false'],
      ['Zwei', 'true']
    ]);
    await fireEvent.click(tabs[0]);
    expect(onSelect).toHaveBeenCalledWith('a');
  });
});

describe('Dialog', () => {
  const children = createRawSnippet(() => ({ render: () => '<p><button>Innen</button></p>' }));

  it.each([
    ['without escape', false, 0, false],
    ['with escape', true, 1, true]
  ])('closes from the backdrop only, %s from Escape too (marked as used)', async (_name, escape, closedByEscape, used) => {
    const onclose = vi.fn();
    render(Dialog, { props: { label: 'Frage', onclose, escape, children } });
    const dialog = screen.getByRole('dialog', { name: 'Frage' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    await fireEvent.click(screen.getByRole('button', { name: 'Innen' }));
    await fireEvent.click(dialog);
    expect(onclose).not.toHaveBeenCalled();
    await fireEvent.click(dialog.parentElement!);
    expect(onclose).toHaveBeenCalledTimes(1);
    const unused = await fireEvent.keyDown(screen.getByRole('button', { name: 'Innen' }), { key: 'Escape' });
    expect([onclose.mock.calls.length - 1, !unused]).toEqual([closedByEscape, used]);
  });

  it('a palette is no modal and takes focus by script only', () => {
    render(Dialog, { props: { label: 'Palette', onclose: () => {}, modal: false, tabindex: -1, testid: 'hinten', children } });
    const dialog = screen.getByRole('dialog', { name: 'Palette' });
    expect([dialog.hasAttribute('aria-modal'), dialog.getAttribute('tabindex'), dialog.parentElement?.dataset.testid]).toEqual([false, '-1', 'hinten']);
  });

  it('hears the keys pressed inside the box, not those elsewhere on the page', async () => {
    const onkeydown = vi.fn();
    render(Dialog, { props: { label: 'Frage', onclose: () => {}, onkeydown, children } });
    await fireEvent.keyDown(document.body, { key: 'Escape' });
    await fireEvent.keyDown(screen.getByRole('button', { name: 'Innen' }), { key: 'Escape' });
    await fireEvent.keyDown(screen.getByRole('dialog', { name: 'Frage' }), { key: 'a' });
    expect(onkeydown.mock.calls.map(([e]) => e.key)).toEqual(['Escape', 'a']);
  });
});
