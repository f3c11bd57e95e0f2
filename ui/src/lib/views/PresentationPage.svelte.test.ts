import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import PresentationPage from './PresentationPage.svelte';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import type { Slide } from './presentation/deck';

// The diagram library needs a real layout engine: here a stand-in that draws
// the source into an <svg> and fails on "kaputt".
const mermaid = vi.hoisted(() => ({ loaded: 0, initialize: vi.fn(), render: vi.fn() }));
vi.mock('mermaid', () => {
  mermaid.loaded++;
  return { default: { initialize: mermaid.initialize, render: mermaid.render } };
});

let host: MockHost;
let readyWith: string[] | null;

async function flush(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
  flushSync();
}

async function mount() {
  readyWith = null;
  host = installMockHost(window, {
    label: 'presentation',
    script: { presentation_ready: () => ((readyWith = host.listens.map((l) => l.event)), null) }
  });
  const view = render(PresentationPage);
  await flush();
  return view;
}

const send = async (slide: Slide) => (host.emit('presentation-slide', slide), await flush());
const key = async (k: string) => (await fireEvent.keyDown(window, { key: k }), flushSync());
const counter = () => document.querySelector('.counter')?.textContent;
const live = () => screen.getByTitle('Springt automatisch zur neuesten Slide').textContent?.trim();
const heading = () => document.querySelector('h1')?.textContent ?? null;
const level = () => screen.getAllByRole('radio').findIndex((r) => r.getAttribute('aria-checked') === 'true') + 1;
const back = () => screen.getByTitle('Zurueck (Pfeil links)') as HTMLButtonElement;
const forward = () => screen.getByTitle('Weiter (Pfeil rechts / Leertaste)') as HTMLButtonElement;
const text = (n: number) => ({ type: 'text', title: `Folie ${n}`, content: `Inhalt ${n}` });
// Each diff row as "kind text" with what is shown of it now.
const rows = () => [...document.querySelectorAll('.file-edit .line')].map((r) => `${r.classList[1]} ${r.textContent}`);

beforeEach(() => {
  vi.useFakeTimers();
  for (const l of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, l).mockImplementation(() => {});
  mermaid.initialize.mockClear();
  mermaid.render.mockReset();
  mermaid.render.mockImplementation(async (id: string, code: string) => {
    if (code.includes('kaputt')) throw new Error(`Parse error on line 1: ${code}`);
    return { svg: `<svg id="${id}"><text>${code}</text></svg>` };
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('presentation page', () => {
  it('starts with the welcome slide, level 2 and Live, and tells the program it is ready once both listeners stand', async () => {
    await mount();
    expect(heading()).toBe('Willkommen');
    expect(document.querySelector('pre.text')?.textContent).toBe(
      '🎓 Schulungsmodus bereit.\n\nClaude schickt dir hier Mindmaps, Flowcharts und animierten Code.\nAuch Datei-Aenderungen werden hier in Echtzeit nachgespielt.'
    );
    expect([counter(), level(), live(), back().disabled, forward().disabled]).toEqual(['1 / 1', 2, '🔴 Live', true, true]);
    expect(readyWith).toEqual(['presentation-slide', 'presentation-clear']);
    expect(host.commands()).toEqual(['presentation_ready']);
    const group = screen.getByRole('radiogroup', { name: 'Geschwindigkeit' });
    expect([...group.querySelectorAll('[role=radio]')].map((b) => [b.textContent?.replace(/\s+/g, ''), b.getAttribute('title')])).toEqual([
      ['1Lehrer', 'Lehrer — jedes Zeichen sichtbar'],
      ['2Lesen', 'Lesen — normales Mitlesen'],
      ['3Schnell', 'Schnell — wischt zuegig durch'],
      ['4Profi', 'Profi — kaum noch zu folgen'],
      ['5Data', 'Data — Cursor-Sprung + Glow']
    ]);
  });

  it('follows arriving slides in Live mode; after a step back they only raise the count until Live is pressed', async () => {
    await mount();
    for (const n of [1, 2]) await send(text(n));
    expect([heading(), counter(), live()]).toEqual(['Folie 2', '3 / 3', '🔴 Live']);
    await fireEvent.click(back());
    expect([heading(), counter(), live()]).toEqual(['Folie 1', '2 / 3', '⏭ Live']);
    await send(text(3));
    expect([heading(), counter()]).toEqual(['Folie 1', '2 / 4']);
    await fireEvent.click(forward());
    expect([heading(), counter(), live()]).toEqual(['Folie 2', '3 / 4', '⏭ Live']);
    await fireEvent.click(screen.getByTitle('Springt automatisch zur neuesten Slide'));
    expect([heading(), counter(), live(), forward().disabled]).toEqual(['Folie 3', '4 / 4', '🔴 Live', true]);
    await send(text(4));
    expect([heading(), counter()]).toEqual(['Folie 4', '5 / 5']);
  });

  it('clear empties the deck and keeps Live as it is; the next slide is the first', async () => {
    await mount();
    await send(text(1));
    await key('ArrowLeft');
    host.emit('presentation-clear', null);
    flushSync();
    expect([document.querySelector('.slide'), counter(), back().disabled, forward().disabled, live()]).toEqual([null, '0 / 0', true, true, '⏭ Live']);
    await send(text(2));
    expect([heading(), counter()]).toEqual(['Folie 2', '1 / 1']);
  });

  it('a slide that takes the shown one\'s place at once still starts its own animation', async () => {
    await mount();
    host.emit('presentation-clear', null);
    await send({ type: 'code', content: 'abcdef' });
    await key('ArrowLeft');
    await flush(100);
    const shown = () => document.querySelector('.animated-code code')?.textContent;
    expect(shown()).toBe('abc');
    // Same position, same type, same level: only the slide differs.
    host.emit('presentation-clear', null);
    host.emit('presentation-slide', { type: 'code', content: 'uvwxyz' });
    flushSync();
    expect(shown()).toBe('u');
  });

  it('keys: arrows and space step, p pauses, 1–5 pick the level', async () => {
    await mount();
    for (const n of [1, 2]) await send(text(n));
    await key('ArrowLeft');
    await key('ArrowLeft');
    expect([counter(), live()]).toEqual(['1 / 3', '⏭ Live']);
    await key('ArrowRight');
    await key(' ');
    await key(' ');
    expect(counter()).toBe('3 / 3');
    await key('p');
    expect(screen.getByTitle('Pause/Weiter (P)').textContent).toBe('▶');
    await key('P');
    expect(screen.getByTitle('Pause/Weiter (P)').textContent).toBe('▶');
    await key('p');
    expect(screen.getByTitle('Pause/Weiter (P)').textContent).toBe('⏸');
    await key('5');
    expect([level(), screen.getAllByRole('radio')[4].classList.contains('glow')]).toEqual([5, true]);
    await key('0');
    await key('1');
    expect(level()).toBe(1);
  });

  it('shows other slide types as plain text under their heading, never as markup', async () => {
    await mount();
    await send({ type: 'notiz', title: 'Hinweis', content: '<b>fett</b>\nzweite Zeile' });
    expect(heading()).toBe('Hinweis');
    expect(document.querySelector('pre.text')?.textContent).toBe('<b>fett</b>\nzweite Zeile');
    expect(document.querySelector('pre.text b')).toBeNull();
  });

  it('types a code slide at the level speed; its controls stop, reset and jump to the end', async () => {
    await mount();
    await send({ type: 'code', title: 'Beispiel', content: 'let x = 1;', language: 'typescript' });
    const shown = () => document.querySelector('.animated-code code')?.textContent;
    expect(screen.getByText('240 WPM')).toBeTruthy();
    expect(screen.getByText('typescript')).toBeTruthy();
    expect(shown()).toBe('l');
    await flush(50 * 3);
    expect(shown()).toBe('let ');
    await fireEvent.click(screen.getByTitle('Pause'));
    await flush(1000);
    expect(shown()).toBe('let ');
    await fireEvent.click(screen.getByTitle('Abspielen'));
    await flush(50);
    expect(shown()).toBe('let x ');
    await fireEvent.click(screen.getByTitle('Zum Ende'));
    expect([shown(), document.querySelector('.cursor')]).toEqual(['let x = 1;', null]);
    await fireEvent.click(screen.getByTitle('Zurücksetzen'));
    await flush(1000);
    expect(shown()).toBe('');
    // A new level restarts the slide at its speed: 9999 WPM.
    await key('5');
    expect(screen.getByText('9999 WPM')).toBeTruthy();
    await flush(1.2 * 3);
    expect(shown()).toBe('let ');
  });

  it('a code slide shown while paused does not start by itself', async () => {
    await mount();
    await key('p');
    await send({ type: 'code', content: 'abc' });
    await flush(1000);
    expect(document.querySelector('.animated-code code')?.textContent).toBe('');
    expect(screen.getByText('text')).toBeTruthy();
  });

  it('replays a file edit a,b,c → a,x,c at level 5 complete after the opening', async () => {
    await mount();
    await key('5');
    await send({ type: 'file-edit', title: 'f.ts', file_path: 'src/f.ts', language: 'typescript', before: 'a\nb\nc', after: 'a\nx\nc' });
    expect(heading()).toBeNull();
    expect(document.querySelector('.file-edit .path')?.textContent).toBe('src/f.ts');
    expect(screen.getByText('TYPESCRIPT')).toBeTruthy();
    const phase = () => document.querySelector('.file-edit')?.getAttribute('data-phase');
    expect(rows()).toEqual(['keep a', 'del b', 'add x', 'keep c']);
    await flush(349);
    expect(phase()).toBe('opening');
    await flush(1);
    expect([phase(), rows()]).toEqual(['sweep', ['keep a', 'del b', 'add x', 'keep c']]);
    await flush(600);
    expect(phase()).toBe('done');
  });

  it('a new level restarts a file edit from the beginning at its speed', async () => {
    await mount();
    await send({ type: 'file-edit', title: 'g.txt', before: '', after: 'hallo welt' });
    expect(document.querySelector('.file-edit .path')?.textContent).toBe('g.txt');
    await flush(350 + 3 * (1000 / 30));
    expect(rows()).toEqual(['del  ', 'add hall▍']);
    await key('4');
    expect(rows()).toEqual(['del  ', 'add hallo welt']);
    await flush(119);
    expect(document.querySelector('.file-edit')?.getAttribute('data-phase')).toBe('opening');
    await flush(1);
    expect(rows()).toEqual(['del  ', 'add h▍']);
    await flush(2.5 * 2);
    expect(rows()).toEqual(['del  ', 'add hal▍']);
  });

  it('a file edit without path or title shows "?"; the deck pause holds its typing', async () => {
    await mount();
    await send({ type: 'file-edit', after: 'abc' });
    expect(document.querySelector('.file-edit .path')?.textContent).toBe('?');
    await flush(350);
    expect(rows()).toEqual(['del  ', 'add a▍']);
    await key('p');
    await flush(5000);
    expect(rows()).toEqual(['del  ', 'add a▍']);
    await key('p');
    expect(rows()).toEqual(['del  ', 'add ab▍']);
  });

  it('draws diagrams with the library loaded at the first one, strict; a broken one shows the error until the next', async () => {
    await mount();
    await send(text(1));
    expect(mermaid.loaded).toBe(0);
    await send({ type: 'mermaid', title: 'Ablauf', content: 'graph TD; A-->B' });
    await flush();
    expect(mermaid.loaded).toBe(1);
    expect(mermaid.initialize).toHaveBeenCalledWith(expect.objectContaining({ startOnLoad: false, theme: 'dark', securityLevel: 'strict' }));
    expect(document.querySelector('.mermaid-diagram svg')?.textContent).toBe('graph TD; A-->B');
    await send({ type: 'mermaid', content: 'kaputt' });
    await flush();
    expect(document.querySelector('.mermaid-diagram .error')?.textContent).toBe('Parse error on line 1: kaputt');
    expect(document.querySelector('.mermaid-diagram svg')).toBeNull();
    await send({ type: 'mermaid', content: 'graph LR; C-->D' });
    await flush();
    expect(document.querySelector('.mermaid-diagram .error')).toBeNull();
    expect(document.querySelector('.mermaid-diagram svg')?.textContent).toBe('graph LR; C-->D');
    // One diagram component drew all three: the same id, prefixed "mermaid-".
    const ids = mermaid.render.mock.calls.map((c) => c[0]);
    expect(new Set(ids).size).toBe(1);
    expect(ids[0]).toMatch(/^mermaid-[0-9a-z]+$/);
    expect(mermaid.initialize).toHaveBeenCalledTimes(1);
  });

  it('removes its listeners when it goes away', async () => {
    const view = await mount();
    view.unmount();
    await flush();
    host.emit('presentation-slide', text(1));
    expect(document.querySelector('.presentation')).toBeNull();
  });
});
