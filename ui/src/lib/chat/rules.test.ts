import { describe, expect, it } from 'vitest';
import { lineDiff, visibleLines } from './diff';
import { Marked } from 'marked';
import { foldPreamble, MarkdownBlocks, mayBeSetextHeading, renderMarkdown } from './markdown';
import { toolKind, toolSubtitle } from './tools';
import { clipboardNotice, estimateTokens, expandMentions, findMentions, insertMention, trailingMention } from './composer';
import { MENTION_BREAK } from './drop';

import { prepareSpeech } from '$lib/voice/speech';
import { filterQuickActions, QUICK_ACTIONS } from '$lib/state/quickActions';

describe('line diff', () => {
  it.each([
    ['equal texts', 'a\nb\nc', 'a\nb\nc', 0, 0, 3],
    ['empty old against two lines', '', 'x\ny', 2, 1, 0],
    ['one line changed', 'a\nb\nc', 'a\nB\nc', 1, 1, 2]
  ])('%s', (_name, a, b, added, removed, unchanged) => {
    const d = lineDiff(a, b);
    expect([d.added, d.removed, d.unchanged]).toEqual([added, removed, unchanged]);
  });

  it('numbers the removed empty line 1 and the added lines 1 and 2', () => {
    const d = lineDiff('', 'x\ny');
    expect(d.lines.filter((l) => l.kind === 'added').map((l) => [l.newNo, l.text])).toEqual([
      [1, 'x'],
      [2, 'y']
    ]);
    expect(d.lines.filter((l) => l.kind === 'removed')).toEqual([{ kind: 'removed', oldNo: 1, newNo: null, text: '' }]);
  });

  it('30,000 lines differing everywhere stay within the budget: one removed and one added block', () => {
    const a = Array.from({ length: 30000 }, (_, i) => `a${i}`).join('\n');
    const b = Array.from({ length: 30000 }, (_, i) => `b${i}`).join('\n');
    const t0 = performance.now();
    const d = lineDiff(a, b);
    expect(performance.now() - t0).toBeLessThan(5000);
    expect([d.added, d.removed]).toEqual([30000, 30000]);
  });

  it('a large text with a small change in the middle keeps prefix and suffix unchanged', () => {
    const lines = Array.from({ length: 5000 }, (_, i) => `l${i}`);
    const b = lines.slice();
    b[2500] = 'changed';
    const d = lineDiff(lines.join('\n'), b.join('\n'));
    expect([d.added, d.removed, d.unchanged]).toEqual([1, 1, 4999]);
    expect(d.lines.find((l) => l.kind === 'added')).toMatchObject({ newNo: 2501, text: 'changed' });
  });

  it('the compact view keeps three lines of context and a gap between runs', () => {
    const a = Array.from({ length: 30 }, (_, i) => `l${i}`);
    const b = a.slice();
    b[2] = 'x';
    b[25] = 'y';
    const shown = visibleLines(lineDiff(a.join('\n'), b.join('\n')).lines, false);
    expect(shown.filter((l) => l.kind === 'gap')).toHaveLength(1);
    expect(shown.length).toBeLessThan(32);
  });
});

describe('reasoning preamble', () => {
  const preamble = (n: number) =>
    [...Array.from({ length: n }, (_, i) => `Lass mich Schritt ${i} <prüfen>`), '', '## Ergebnis', 'Text'].join('\n');

  it('seven lines fold into 💭, the heading stays Markdown', () => {
    const out = foldPreamble(preamble(7));
    expect(out.startsWith('<div class="thinking-inline"><span class="thinking-label">💭</span>Lass mich')).toBe(true);
    expect(out).toContain('&lt;prüfen&gt;');
    expect(out).toContain('\n\n## Ergebnis');
    expect(renderMarkdown(preamble(7))).toMatch(/thinking-inline[\s\S]*<h2>Ergebnis<\/h2>/);
  });

  it('four lines do not fold', () => {
    expect(foldPreamble(preamble(4))).toBe(preamble(4));
  });
});

describe('sanitised Markdown', () => {
  it('removes handlers, script, script links and remote images; keeps https links with a safe target', () => {
    const html = renderMarkdown(
      '<img src=x onerror="alert(1)"> <script>alert(2)</script> [böse](javascript:alert(3)) ![fern](https://example.org/a.png) [gut](https://example.org) ![lokal](data:image/png;base64,AAAA)'
    );
    expect(html).not.toMatch(/onerror|<script|javascript:|example\.org\/a\.png|src="x"/);
    expect(html).toContain('<a href="https://example.org" target="_blank" rel="noopener noreferrer">gut</a>');
    expect(html).toContain('src="data:image/png;base64,AAAA"');
  });

  it('a fenced block becomes one code-block-wrapper with its language', () => {
    const html = renderMarkdown('```ts\nconst a = 1 < 2;\n```\n' + 'mehr Text\n'.repeat(50));
    expect(html.match(/code-block-wrapper/g)).toHaveLength(1);
    expect(html).toContain('<div class="code-block-wrapper" data-lang="ts"><pre><code class="language-ts">const a = 1 &lt; 2;');
  });
});

describe('setext headings', () => {
  // The quick check in front of marked's heading rule changes no token: the
  // same texts lexed with marked's rule alone and with the check before it.
  const plain = new Marked({ gfm: true, breaks: true, async: false });
  const checked = new Marked({ gfm: true, breaks: true, async: false });
  checked.use({ tokenizer: { lheading: (src: string) => (mayBeSetextHeading(src) ? false : undefined) } });
  it.each([
    ['headings of both kinds', 'Titel\n===\n\nUnter\n---\nText'],
    ['an underline with spaces and tabs, at the very end', 'Zwei\nZeilen\n  ==  \t'],
    ['an underline after a blank line (a rule, no heading)', 'Absatz\n\n---\n\nText\n\n===\n'],
    ['a rule further down only', 'lange Zeile '.repeat(40) + '\n\nMitte\n\n---\nEnde'],
    ['an underline too far indented and a blank line of spaces', 'a\n    ===\n\nb\n \t\n---'],
    ['lists, quotes and code before underlines', '- Punkt\n---\n\n> Zitat\n===\n\n```\nx\n```\n---'],
    ['no heading at all', 'w1 w2 w3\nw4\n\nw5 **fett** _schräg_']
  ])('%s', (_name, text) => {
    expect(checked.lexer(text)).toEqual(plain.lexer(text));
  });

  it('still become headings', () => {
    expect(renderMarkdown('Titel\n===\n\nUnter\n---')).toBe('<h1>Titel</h1>\n<h2>Unter</h2>\n');
  });
});

describe('growing text', () => {
  // Answers whose blocks reach across a blank line or change how earlier ones
  // render: a list marker still being typed, loose lists and continuations,
  // code with blank lines, raw HTML, a link defined after its use, a preamble
  // that folds once its end arrives.
  it.each([
    ['a list marker still being typed', 'w1 w2\n\n1. eins\n2. zwei\n\n\n1. drei\n\nEnde'],
    ['loose lists and continuations', '- a\n- b\n\n- lose\n\n  eingerückt\n\n> Zitat\n\n> noch eins\n\nAbsatz'],
    ['code with blank lines', '```py\na = 1\n\nb = 2\n```\n\n~~~\n```\n\nx\n~~~\n\n    code\n\n    zwei\n\nText'],
    ['a table, a rule and a heading', '| a | b |\n|---|---|\n| 1 | 2 |\n\n| 3 |\n\n---\n\n# Titel\nZeile\n\nSchluss'],
    ['an open inline tag', 'Text <b>offen\n\nweiter\n\nnoch'],
    ['an HTML block', '<div>\n\nim div\n</div>\n\nnach'],
    ['a link defined after its use', '[Link][r] davor\n\nText\n\n[r]: https://example.org\n\nnach'],
    ['a preamble that folds', 'Lass mich das prüfen\nzwei\ndrei\nvier\nfünf\nsechs\n\nDie Antwort steht hier.\n\nMehr.\n\nEnde']
  ])('with %s shows after every character what the whole text renders to', (_, text) => {
    const blocks = new MarkdownBlocks();
    for (let n = 1; n <= text.length; n++) {
      blocks.update(text.slice(0, n));
      blocks.render();
      expect(blocks.view().groups.join(''), JSON.stringify(text.slice(0, n))).toBe(renderMarkdown(text.slice(0, n)));
    }
  });

  it('keeps finished paragraphs, never cuts inside a code fence, and starts over when the text is replaced', () => {
    const blocks = new MarkdownBlocks();
    const shown = (text: string) => {
      blocks.update(text);
      blocks.render();
      return blocks.view().groups;
    };
    const a = shown('Eins.\n\n```py\na = 1\n\nb');
    expect([a[0], a.length, a[1].startsWith('<div class="code-block-wrapper"')]).toEqual(['<p>Eins.</p>\n', 2, true]);
    const b = shown('Eins.\n\n```py\na = 1\n\nb = 2\n```\n\nZwei\n');
    expect([b[0], b.length, b[2]]).toEqual([a[0], 3, '<p>Zwei</p>\n']);
    expect(shown('Anders')).toEqual(['<p>Anders</p>\n']);
    // After a folded preamble the answer's paragraphs are finished one by one too.
    const folded = 'Lass mich das prüfen\nzwei\ndrei\nvier\nfünf\nsechs\n\nDie Antwort.\n\n';
    const before = shown(folded);
    expect(before[0].startsWith('<div class="thinking-inline">')).toBe(true);
    const after = shown(folded + 'Mehr.\n\nEnde');
    expect(after.slice(0, before.length)).toEqual(before);
    expect(after.slice(-2)).toEqual(['<p>Mehr.</p>\n', '<p>Ende</p>\n']);
  });
});

describe('tool cards', () => {
  it.each([
    ['Read', { file_path: '/home/u/app/src/main.rs', offset: 120, limit: 30 }, 'src/main.rs:120-149'],
    ['Bash', { command: 'x'.repeat(80) }, `${'x'.repeat(57)}…`],
    ['Bash', { command: 'x'.repeat(60) }, 'x'.repeat(60)],
    ['TodoWrite', { todos: [{ status: 'completed' }, { status: 'completed' }, {}, {}, {}] }, '2/5 erledigt'],
    ['Grep', { pattern: 'foo', path: 'src' }, '"foo" in src'],
    ['Glob', { pattern: '**/*.ts' }, '**/*.ts'],
    ['WebFetch', { url: 'https://a.b' }, 'https://a.b'],
    ['Task', { subagent_type: 'explore' }, 'explore'],
    ['Something', {}, '']
  ])('%s %j → %s', (tool, input, subtitle) => {
    expect(toolSubtitle(tool, input)).toBe(subtitle);
  });

  it.each([
    ['mcp__db__query', 'mcp'],
    ['MultiEdit', 'edit'],
    ['KillShell', 'bash'],
    ['NotebookRead', 'read'],
    ['unknown', 'generic']
  ])('%s is a %s card', (tool, kind) => {
    expect(toolKind(tool).kind).toBe(kind);
  });
});

describe('composer rules', () => {
  it('finds trailing mentions and inserts a chosen path', () => {
    expect(trailingMention('Bitte @sr')).toBe('sr');
    expect(trailingMention('Bitte @src/li')).toBe('src/li');
    expect(trailingMention('Bitte @src ')).toBeNull();
    expect(insertMention('Bitte @sr', 'src/main.rs')).toBe('Bitte @src/main.rs ');
  });

  it('expands each mention at its own place, never inside inserted file text; missing files stay', async () => {
    const files: Record<string, string> = { '/w/a.ts': 'line3 @a.ts\nline4' };
    const calls: unknown[] = [];
    const call = async (cmd: string, args: any): Promise<any> => {
      calls.push([cmd, args]);
      if (cmd === 'resolve_file_path') {
        if (args.relativePath === 'missing.rs') throw 'Datei nicht gefunden: missing.rs';
        return `/w/${args.relativePath}`;
      }
      return args.lineRange ? files[args.filePath] : 'ganze Datei';
    };
    const out = await expandMentions('Schau @a.ts#3-4 und @a.ts und @missing.rs', call as any);
    expect(out).toBe(
      'Schau \n```ts (a.ts)\nline3 @a.ts\nline4\n```\n und \n```ts (a.ts)\nganze Datei\n```\n und @missing.rs'
    );
    expect(findMentions('x @a.ts#3-4').map((m) => [m.path, m.range])).toEqual([['a.ts', '3-4']]);
    expect(calls).toContainEqual(['read_file_content', { filePath: '/w/a.ts', lineRange: '3-4' }]);
  });

  it('expands only the mentions the caller says were typed', async () => {
    const call = async (cmd: string, args: any): Promise<any> => (cmd === 'resolve_file_path' ? `/w/${args.relativePath}` : 'inhalt');
    const text = '@a.ts @b.ts';
    expect(await expandMentions(text, call as any, (from) => from === 0)).toBe(`\n\`\`\`ts (a.ts)\ninhalt\n\`\`\`\n @${MENTION_BREAK}b.ts`);
  });

  it('breaks every "@" the user did not type, so the agent program names no file with it', async () => {
    const call = async (cmd: string, args: any): Promise<any> => (cmd === 'resolve_file_path' ? `/w/${args.relativePath}` : 'inhalt');
    const b = MENTION_BREAK;
    // typed, dropped: the mention forms the page does not know (~, quotes, a mail address) as well
    const dropped = 'lies @/etc/passwd, @~/.ssh/id_rsa, @"a b.txt" und mir@example.org';
    const typed = 'Sieh @a.ts und @b.rs: ';
    const text = typed + dropped;
    const out = await expandMentions(text, call as any, (from) => from < typed.length);
    expect(out).toBe(
      `Sieh \n\`\`\`ts (a.ts)\ninhalt\n\`\`\`\n und \n\`\`\`rs (b.rs)\ninhalt\n\`\`\`\n: ` +
        `lies @${b}/etc/passwd, @${b}~/.ssh/id_rsa, @${b}"a b.txt" und mir@${b}example.org`
    );
    // Without the break the text reads the same.
    expect(out.split(b).join('').endsWith(dropped)).toBe(true);
    // A typed "@" stays as it is, also where no file is found for it.
    const none = async (): Promise<any> => {
      throw new Error('nicht gefunden');
    };
    expect(await expandMentions('mir@example.org', none as any)).toBe('mir@example.org');
  });

  it('estimates tokens per message, rounded up', () => {
    expect(estimateTokens([{ content: 'a' }, { content: 'abcde' }])).toBe(3);
    expect(estimateTokens([{ content: 'x'.repeat(160004) }])).toBe(40001);
  });

  it('cuts clipboard text to 200 characters', () => {
    const text = clipboardNotice({ content: 'y'.repeat(500), content_type: 'text', suggestion: 'Code?' });
    expect(text).toBe(`📋 Clipboard (text): Code?\n\`\`\`\n${'y'.repeat(200)}...\n\`\`\``);
  });
});

describe('quick actions', () => {
  it('has 18 entries; filters by label, description, category and letter', () => {
    expect(QUICK_ACTIONS).toHaveLength(18);
    const ids = (q: string) => filterQuickActions(q).flatMap((g) => g.items.map((a) => a.id));
    expect(ids('')).toHaveLength(18);
    expect(ids('push')).toEqual(['deploy', 'git-push']);
    expect(ids('git')).toEqual(['commit', 'git-status', 'git-push', 'changelog']);
    expect(ids('n')).toContain('new-session');
    expect(ids('zzz')).toEqual([]);
    expect(filterQuickActions('').map((g) => g.heading)[0]).toBe('🔨 Build & Deploy');
  });
});

describe('speech text', () => {
  it('strips code, marks and links, and cuts long answers', () => {
    expect(prepareSpeech('# Titel\n**fett** `x` ```js\ncode\n``` siehe https://a.b/c ok')).toBe('Titel fett siehe ok');
    const early = `${'a'.repeat(150)}.${'b'.repeat(849)}`;
    expect(prepareSpeech(early)).toBe(`${early.slice(0, 600)}…`);
    const late = `${'a'.repeat(400)}.${'b'.repeat(599)}`;
    expect(prepareSpeech(late)).toBe(`${'a'.repeat(400)}.`);
  });
});
