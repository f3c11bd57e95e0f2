import { describe, expect, it } from 'vitest';
import { foldPreamble, MarkdownBlocks, renderMarkdown, sanitize } from './markdown';
import { Marked } from 'marked';
import { RENDERER } from './markedSetup';
import { splitBlocks } from './markdownBlocks';

// marked as it comes, with the chat's renderers only: none of the quick checks
// and shortcuts in front of its rules.
const plain = new Marked({ gfm: true, breaks: true, async: false });
plain.use({ renderer: RENDERER });

/** The whole text through marked at once and sanitised at once: what the block-wise rendering must equal. */
const whole = (text: string) => sanitize(plain.parse(foldPreamble(text)) as string);

// Constructs whose blocks reach across blank lines or change how others
// render, each a few lines, put together in random order below.
const CORPUS = [
  'Ein Absatz mit **fett**, _schräg_, `code` und https://example.org/pfad.',
  'Zwei Zeilen\nim selben Absatz',
  '- eins\n- zwei\n  - innen\n    1. tief\n- drei',
  '- lose\n\n- Liste\n\n  eingerückt weiter',
  '1. erste\n2. zweite\n\n\n3. nach zwei Leerzeilen',
  '* Stern\n+ Plus\n- Strich',
  '- [ ] offen\n- [x] erledigt',
  '- \n\n  leerer Punkt',
  '> Zitat\n> weiter\nfaul weiter',
  '> Zitat mit Liste\n> - a\n> - b',
  '> ```\n> im Zitat\n> ```',
  '```py\na = 1\n\nb = 2\n```',
  '~~~\n```\n\nnoch Code\n~~~',
  '````md\n```\n\n```\n````',
  '```\nnie geschlossen\n\nText',
  '    eingerückter Code\n\n    nach Leerzeile',
  '| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 | 4 |',
  '| nur | Kopf |\n| --- | --- |',
  'Titel\n=====',
  'Unter\n---',
  '---',
  '***',
  '# Überschrift\n## Zweite',
  '<div>\n\nim div\n</div>',
  '<details><summary>Mehr</summary>\n\nInhalt\n\n</details>',
  '<!-- Kommentar\n\nüber Leerzeilen -->',
  '<pre>\n\nvor\n\n</pre>',
  'Text <b>offen\n\nweiter',
  '<a href="https://example.org">offener Link\n\nwww.example.com danach',
  '[Verweis][r] und [r] und [R]',
  '[r]: https://example.org/r "Titel"',
  '[nie]: https://example.org/nie',
  '[r]: https://example.org/zweite',
  'Ein Bild ![alt](data:image/png;base64,AAAA) und <script>alert(1)</script>',
  'Links: [a](b)c) [**fett** _da_](https://x.y/z). [außen [innen](https://a.b)](https://c.d) [leer]() [x](<b c>) [t](u "Titel") [k](a(b)c)',
  '![Bild [x](https://a.b)](data:image/png;base64,AAAA) [`code`](https://c.d) [a\\]b](https://e.f) <https://g.h> mail@example.org',
  'Zeile mit zwei Leerzeichen  \nund Umbruch',
  '\\* kein Punkt',
  'a\n\n\n\n\nb',
  // Blocks are sanitised together, cut apart at a mark: text that reads like it stays text.
  'Kein Schnitt: &lt;hr class="markdown-cut"&gt; und `<hr class="markdown-cut">`',
  '```markdown-cut\n<hr class="markdown-cut">\n```'
];

const PREAMBLE = 'Lass mich das prüfen\nzwei\ndrei\nvier\nfünf\nsechs\n\nDie Antwort steht hier.';

function rng(seed: number) {
  let s = seed;
  return () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 2 ** 32);
}

/** A text of `n` random constructs joined by one to three line ends (some lines with blanks). */
function compose(seed: number, n: number): string {
  const r = rng(seed);
  const seps = ['\n', '\n\n', '\n\n', '\n \n', '\n\n\n'];
  const parts = Array.from({ length: n }, () => CORPUS[Math.floor(r() * CORPUS.length)]);
  const text = parts.map((p, i) => (i ? seps[Math.floor(r() * seps.length)] : '') + p).join('');
  return r() < 0.2 ? `${PREAMBLE}\n\n${text}` : text;
}

const TEXTS = [
  ...CORPUS.map((c, i) => [`construct ${i}`, `Davor.\n\n${c}\n\nDanach.`]),
  ...Array.from({ length: 40 }, (_, k) => [`mix ${k}`, compose(k + 1, 12)]),
  ['preamble', `${PREAMBLE}\n\n${CORPUS.slice(0, 8).join('\n\n')}`]
] as [string, string][];

describe('block-wise rendering', () => {
  // Each block is lexed alone with the definitions of the whole text and
  // sanitised alone (or with the blocks an open raw element reaches into):
  // the HTML is marked's for the whole text, sanitised at once.
  it.each(TEXTS)('%s equals marked on the whole text', (_name, text) => {
    expect(renderMarkdown(text)).toBe(whole(text));
  });

  it('differs by design for a definition title with a blank line in it', () => {
    // marked lets a double-quoted title run across a blank line; the blocks
    // are cut at the blank line, which leaves two paragraphs and no
    // definition, as CommonMark reads it (a title holds no blank line).
    const text = '[a]: https://example.org "x\n\ny"\n\n[a]';
    expect(whole(text)).toContain('title="x');
    const html = renderMarkdown(text);
    expect([html.match(/<p>/g)?.length, html.includes('title=')]).toEqual([3, false]);
  });

  it('cuts where blocks start anew: after paragraphs, not inside fences, lists or comments', () => {
    const text = 'a\n\nb\n\n```\nx\n\ny\n```\n\n- l\n\n  m\n\n- n\n\nc\n\n<!--\n\n-->\n\nd';
    const starts = splitBlocks(text).starts.map((s) => text.slice(s, s + 3));
    expect(starts).toEqual(['a\n\n', 'b\n\n', '```', '- l', 'c\n\n', '<!-', 'd']);
  });
});

describe('a text fed in chunks', () => {
  // A streamed answer: random cuts, from single characters to long runs; after
  // every chunk the shown HTML is what the text so far renders to whole.
  it.each(TEXTS.filter((_, i) => i % 3 === 0 || i === TEXTS.length - 1))('%s', (_name, text) => {
    const r = rng(text.length);
    const blocks = new MarkdownBlocks();
    let n = 0;
    while (n < text.length) {
      n = Math.min(text.length, n + 1 + Math.floor(r() ** 3 * 40));
      const part = text.slice(0, n);
      blocks.update(part);
      blocks.render();
      expect(blocks.view().groups.join(''), JSON.stringify(part)).toBe(whole(part));
    }
  });

  // The preamble's fold is looked for only in what came since the last text:
  // one that never ends, one too short to fold, an end whose line arrives a
  // character at a time, and a start on a later line.
  it.each([
    ['never ends', 'Lass mich sehen\nzwei\n\ndrei\n\nvier\nfünf\nsechs\n\nsieben\n- acht'],
    ['too short', 'Hmm, gut\nzwei\n\nDie Antwort.\n\nweiter\n\nDas nicht mehr.'],
    ['folds', 'Vorweg.\nZunächst prüfe ich\nzwei\n \nvier\nfünf\nsechs\n\nDi\n\nDie Antwort **hier**  \n\nRest\n\n'],
    ['ends at once', 'Let me look\n2\n3\n4\n5\n6\n\n## Ergebnis']
  ])('a preamble that %s, a character at a time', (_name, text) => {
    const blocks = new MarkdownBlocks();
    for (let n = 1; n <= text.length; n++) {
      const part = text.slice(0, n);
      blocks.update(part);
      blocks.render();
      expect(blocks.view().groups.join(''), JSON.stringify(part)).toBe(whole(part));
    }
  });

  it('renders a finished block once and the growing one again', () => {
    const blocks = new MarkdownBlocks();
    blocks.update('Eins.\n\nZwei');
    blocks.render();
    const first = blocks.view().groups;
    blocks.update('Eins.\n\nZwei und drei.\n\nVier');
    blocks.render();
    const next = blocks.view().groups;
    expect(next[0]).toBe(first[0]);
    expect(next).toEqual(['<p>Eins.</p>\n', '<p>Zwei und drei.</p>\n', '<p>Vier</p>\n']);
  });

  it('a definition arriving late renders the references before it again', () => {
    const blocks = new MarkdownBlocks();
    blocks.update('Siehe [Doku].\n\nMehr.\n\n');
    blocks.render();
    expect(blocks.view().groups[0]).toBe('<p>Siehe [Doku].</p>\n');
    blocks.update('Siehe [Doku].\n\nMehr.\n\n[doku]: https://example.org/d\n');
    blocks.render();
    expect(blocks.view().groups[0]).toContain('<a href="https://example.org/d"');
  });
});

describe('a large text in parts', () => {
  it('renders the end first and ends with the same HTML', () => {
    const text = compose(99, 150);
    const blocks = new MarkdownBlocks();
    blocks.update(text);
    let rounds = 0;
    // A deadline that has passed renders one block per round.
    while (blocks.render(performance.now() - 1)) {
      expect(blocks.view().pending).toBe('start');
      rounds++;
    }
    const v = blocks.view();
    expect([v.pending, rounds > 10]).toEqual([null, true]);
    expect(v.groups.join('')).toBe(whole(text));
  }, 30000);

  it('a text shown already keeps its start while a large new part renders after it', () => {
    const text = Array.from({ length: 150 }, (_, i) => CORPUS[(i * 7) % CORPUS.length]).join('\n\n');
    const blocks = new MarkdownBlocks();
    blocks.update(text.slice(0, 200));
    blocks.render();
    const start = blocks.view().groups[0];
    blocks.update(text);
    let shown = 0;
    while (blocks.render(performance.now() - 1)) {
      const v = blocks.view();
      expect([v.pending, v.groups[0]]).toEqual(['end', start]);
      expect(v.groups.length).toBeGreaterThanOrEqual(shown);
      shown = v.groups.length;
    }
    expect(blocks.view().groups.join('')).toBe(whole(text));
  }, 30000);
});
