import { afterEach, describe, expect, it, vi } from 'vitest';
import { buildPlanSlides, isPlan, planOverview, toPlainText } from './planSlides';
import { freshPage } from '../../test/page';

const pad = (text: string, length: number) => text + ' '.repeat(Math.max(0, length - text.length));
const sections = (mark: string, word: string) =>
  `# Umbau\n\n${mark} Erstens\nText eins.\n\n${mark} Zweitens\nText zwei.\n\n${mark} Drittens\nDer ${word} steht.\n`;

describe('isPlan', () => {
  const mermaid = 'Ablauf:\n```mermaid\ngraph TD; A-->B\n```\n';
  it.each([
    ['199 characters with mermaid', pad(mermaid, 199), false],
    ['200 characters with mermaid', pad(mermaid, 200), true],
    ['mermaid in another case', pad('```MerMaid\nx\n```', 200), true],
    ['three ### headings and a plan word', pad(sections('###', 'Plan'), 220), false],
    ['three ## headings and "Schritt"', pad(sections('##', 'Schritt'), 220), true],
    ['three ## headings and "Schritte"', pad(sections('##', 'Schritte'), 220), false],
    ['a plan word glued to an umlaut', pad(sections('##', 'Planänderung'), 220), false],
    ['four numbered lines and two ## headings', pad('## A\n1. a\n2. b\n## B\n3. c\n4. d\n', 220), true],
    ['four numbered lines and one ## heading', pad('## A\n1. a\n2. b\n3. c\n4. d\n', 220), false],
    ['missing text', undefined, false]
  ])('%s → %s', (_, text, expected) => {
    expect(isPlan(text as string)).toBe(expected);
  });
});

describe('buildPlanSlides', () => {
  it('makes overview, mermaid, code and text slides per section', () => {
    const text = [
      '# Neues Login',
      'Wir bauen das Login in drei Schritten neu auf, ohne Ausfall.',
      '## Ablauf',
      '```mermaid\ngraph TD; A-->B\n```',
      '## Code',
      'Die Prüfung kommt in eine eigene Funktion, die alle Aufrufer nutzen.',
      '```ts\nexport const ok = true;\n```',
      '```\nohne Sprache bleibt im Text\n```',
      '## Kurz',
      'Zu kurz.'
    ].join('\n');
    const slides = buildPlanSlides(text);
    expect(slides).toEqual([
      { type: 'text', title: '📋 Neues Login', content: 'Wir bauen das Login in drei Schritten neu auf, ohne Ausfall.' },
      { type: 'mermaid', title: 'Ablauf', content: 'graph TD; A-->B' },
      { type: 'code', title: 'Code', content: 'export const ok = true;', language: 'ts' },
      {
        type: 'text',
        title: 'Code',
        // The fence without a language stays (its backquote pairs go like inline code marks).
        content: 'Die Prüfung kommt in eine eigene Funktion, die alle Aufrufer nutzen.\n\n`\nohne Sprache bleibt im Text\n`'
      }
    ]);
  });

  it('gives two slides without any ## section, the mermaid block staying in the text', () => {
    const text = '# Idee\nNur Fliesstext.\n```mermaid\ngraph TD; A-->B\n```\n' + 'z'.repeat(2100);
    const slides = buildPlanSlides(text);
    expect(slides).toHaveLength(2);
    expect(slides[0].title).toBe('📋 Idee');
    expect(slides[1]).toEqual({ type: 'text', title: 'Idee', content: toPlainText(text.slice(0, 2000)) });
    expect(slides[1].content).toContain('mermaid\ngraph TD; A-->B');
  });

  it('makes a code slide for "```Mermaid", naming that word as language', () => {
    const slides = buildPlanSlides('## Bild\n```Mermaid\ngraph LR; X-->Y\n```\n');
    expect(slides.slice(1)).toEqual([{ type: 'code', title: 'Bild', content: 'graph LR; X-->Y', language: 'Mermaid' }]);
  });

  it('finds no fenced blocks in text with carriage-return line ends', () => {
    const text = '## Ablauf\r\n```mermaid\r\ngraph TD; A-->B\r\n```\r\n## Code\r\n```ts\r\nlet a = 1;\r\n```\r\n';
    const types = buildPlanSlides(text).map((s) => s.type);
    expect(types).not.toContain('mermaid');
    expect(types).not.toContain('code');
  });

  it('falls back to the title "Plan" without a level-one heading, and takes one that comes late', () => {
    expect(buildPlanSlides('kein Titel hier')[0].title).toBe('📋 Plan');
    expect(buildPlanSlides('## Eins\nerster Abschnitt\n# Spät\n')[0].title).toBe('📋 Spät');
  });
});

describe('planOverview', () => {
  it.each([
    ['a 19-character introduction', '# T\n' + 'i'.repeat(19) + '\n## Eins\nx\n## Zwei\ny', '1. Eins\n2. Zwei'],
    ['a 20-character introduction', '# T\n' + 'i'.repeat(20) + '\n## Eins\nx', 'i'.repeat(20)],
    ['no introduction and no sections', '# T\n', 'Plan wird im Detail auf den folgenden Slides angezeigt.'],
    ['a long introduction', 'w'.repeat(600) + '\n## A\nx', 'w'.repeat(497) + '...'],
    ['a section at the very start', '## Eins\nx\n## Zwei\ny', '1. Eins\n2. Zwei'],
    [
      'more section headings than the overview holds',
      '# T\n' + Array.from({ length: 300 }, (_, i) => `## Abschnitt ${i}\nx\n`).join(''),
      Array.from({ length: 300 }, (_, i) => `${i + 1}. Abschnitt ${i}`).join('\n').slice(0, 497) + '...'
    ]
  ])('%s', (_, text, expected) => {
    expect(planOverview(text)).toBe(expected);
  });
});

describe('toPlainText', () => {
  it('drops emphasis and code marks, turns bullets into dots and empties table separators', () => {
    const md = '**fett** und *schräg* mit `code`\n- eins\n* zwei\n| a | b |\n|---|:-:|\n| 1 | 2 |\n\n\n\nEnde  ';
    expect(toPlainText(md)).toBe('fett und schräg mit code\n• eins\n• zwei\n| a | b |\n\n| 1 | 2 |\n\nEnde');
  });
});

describe('presentPlan', () => {
  afterEach(() => vi.restoreAllMocks());
  const plan = '# Plan\n' + sections('##', 'Plan').repeat(1) + 'Mehr Inhalt, damit es ein Plan ist. '.repeat(5);

  it('clears the presentation, then sends every slide in order', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const { host } = await freshPage();
    const { presentPlan } = await import('./planSlides');
    await expect(presentPlan(plan)).resolves.toBe(true);
    const slides = buildPlanSlides(plan);
    expect(host.calls).toEqual([
      { cmd: 'presentation_clear', args: {} },
      ...slides.map((slide) => ({ cmd: 'presentation_send_slide', args: { slide } }))
    ]);
  });

  it('answers false and stops at the first failing call; a non-plan sends nothing', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { host } = await freshPage({ script: { presentation_send_slide: { $reject: 'Fenster weg' } } });
    const { presentPlan } = await import('./planSlides');
    await expect(presentPlan(plan)).resolves.toBe(false);
    expect(host.commands()).toEqual(['presentation_clear', 'presentation_send_slide']);
    expect(warn).toHaveBeenCalledWith('Präsentationsfenster konnte nicht erreicht werden:', 'Fenster weg');
    host.reset();
    await expect(presentPlan('Hallo')).resolves.toBe(false);
    expect(host.calls).toEqual([]);
  });
});
