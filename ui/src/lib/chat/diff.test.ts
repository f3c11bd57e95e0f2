import { describe, expect, it } from 'vitest';
import { gapText, lineDiff, missingTextReason, NO_TEXT_DIFF, TOO_LARGE_NO_DIFF, visibleLines, type DiffLine } from './diff';

// Reference: the longest common subsequence by the full O(NM) table.
function lcsLength(a: string[], b: string[]): number {
  const t = Array.from({ length: a.length + 1 }, () => new Array<number>(b.length + 1).fill(0));
  for (let i = 1; i <= a.length; i++)
    for (let j = 1; j <= b.length; j++)
      t[i][j] = a[i - 1] === b[j - 1] ? t[i - 1][j - 1] + 1 : Math.max(t[i - 1][j], t[i][j - 1]);
  return t[a.length][b.length];
}

// The diff must rebuild both texts with numbered lines in order, keep only equal
// lines as unchanged, and be minimal: as many unchanged lines as the LCS.
function expectSound(oldText: string, newText: string) {
  const a = oldText.split('\n');
  const b = newText.split('\n');
  const d = lineDiff(oldText, newText);
  const olds = d.lines.filter((l) => l.kind !== 'added');
  const news = d.lines.filter((l) => l.kind !== 'removed');
  expect(olds.map((l) => l.text)).toEqual(a);
  expect(news.map((l) => l.text)).toEqual(b);
  expect(olds.map((l) => l.oldNo)).toEqual(a.map((_, i) => i + 1));
  expect(news.map((l) => l.newNo)).toEqual(b.map((_, i) => i + 1));
  expect(d.unchanged).toBe(lcsLength(a, b));
  expect([d.removed, d.added]).toEqual([a.length - d.unchanged, b.length - d.unchanged]);
  return d;
}

describe('lineDiff against the reference', () => {
  it.each([
    ['both empty', '', ''],
    ['identical', 'a\nb\nc', 'a\nb\nc'],
    ['all different', 'a\nb\nc', 'x\ny'],
    ['old empty', '', 'x\ny'],
    ['new empty', 'x\ny', ''],
    ['trailing newline added', 'a\nb', 'a\nb\n'],
    ['trailing newline removed', 'a\nb\n', 'a\nb'],
    ['CRLF against LF', 'a\r\nb\r\nc', 'a\nb\nc'],
    ['CRLF one line changed', 'a\r\nb\r\nc\r\n', 'a\r\nB\r\nc\r\n'],
    ['repeated lines', 'x\nx\nx\ny\nx', 'x\ny\nx\nx\nx\nx'],
    ['moved block', 'a\nb\nc\nd\ne', 'd\ne\na\nb\nc'],
    ['lines only one side has between shared ones', 'p\na\nq\nb\nr', 'a\ns\nb\nt']
  ])('%s', (_name, a, b) => {
    expectSound(a, b);
  });

  it('random small texts', () => {
    let seed = 7;
    const rnd = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    for (let round = 0; round < 300; round++) {
      const text = () => Array.from({ length: rnd(14) }, () => 'abcd'[rnd(4)]).join('\n');
      expectSound(text(), text());
    }
  });

  it('removed lines come before the added ones in a changed run', () => {
    expect(lineDiff('a\nb\nc', 'a\nB\nc').lines.map((l) => l.kind)).toEqual(['unchanged', 'removed', 'added', 'unchanged']);
  });
});

describe('large files', () => {
  // n lines, every 100th changed in the new text.
  const texts = (n: number) => {
    // Lines repeat, so the search cannot skip them as one-sided.
    const a = Array.from({ length: n }, (_, i) => `line ${i % 37}`);
    const b = a.map((l, i) => (i % 100 === 50 ? `${l} changed` : l));
    return [a.join('\n'), b.join('\n')];
  };

  it.each([
    [5000, 50],
    [50000, 500]
  ])('%i lines with a change every 100: exact counts, hunks only', (n, changes) => {
    const [a, b] = texts(n);
    const d = lineDiff(a, b);
    expect([d.added, d.removed, d.unchanged]).toEqual([changes, changes, n - changes]);
    const shown = visibleLines(d.lines, false);
    const gaps = shown.filter((l) => l.kind === 'gap');
    expect(gaps).toHaveLength(changes - 1);
    // Each hunk: 3 context lines, the removed and the added line, 3 context lines.
    expect(shown.length - gaps.length).toBe(changes * 8);
    const hidden = gaps.reduce((s, g) => s + (g.kind === 'gap' ? g.count : 0), 0);
    // All unchanged lines but the context and the 47 before the first and 46 after the last hunk.
    expect(hidden).toBe(n - changes - changes * 6 - 47 - 46);
  });

  it('a shuffled file, past the search cost bound, still comes out with every line once and in order', () => {
    let seed = 3;
    const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
    const a = Array.from({ length: 30000 }, (_, i) => `l${i % 3000}`);
    const b = a.map(() => a[rnd() % a.length]);
    const d = lineDiff(a.join('\n'), b.join('\n'));
    expect(d.lines.filter((l) => l.kind !== 'added').map((l) => l.text)).toEqual(a);
    expect(d.lines.filter((l) => l.kind !== 'removed').map((l) => l.text)).toEqual(b);
    expect([d.removed, d.added]).toEqual([a.length - d.unchanged, b.length - d.unchanged]);
    expect(d.lines.filter((l) => l.kind === 'unchanged').every((l) => a[(l.oldNo as number) - 1] === b[(l.newNo as number) - 1])).toBe(true);
  });

  it('a shared line among many lines only one side has', () => {
    const a = Array.from({ length: 40000 }, (_, i) => `a${i}`);
    const b = Array.from({ length: 40000 }, (_, i) => `b${i}`);
    a[30000] = b[10000] = 'same';
    const d = lineDiff(a.join('\n'), b.join('\n'));
    expect(d.unchanged).toBe(1);
    expect(d.lines.find((l) => l.kind === 'unchanged')).toMatchObject({ oldNo: 30001, newNo: 10001 });
  });
});

describe('visibleLines', () => {
  const line = (kind: DiffLine['kind'], n: number): DiffLine => ({ kind, oldNo: n, newNo: n, text: String(n) });

  it('joins hunks closer than twice the context and counts the lines of a gap', () => {
    const lines = Array.from({ length: 30 }, (_, i) => line(i === 5 || i === 11 || i === 25 ? 'added' : 'unchanged', i));
    const shown = visibleLines(lines, false);
    expect(shown.map((l) => (l.kind === 'gap' ? `gap ${l.count}` : (l as DiffLine).oldNo))).toEqual([
      2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 'gap 7', 22, 23, 24, 25, 26, 27, 28
    ]);
  });

  it('names the gap in German', () => {
    expect([gapText(1), gapText(120)]).toEqual(['… 1 unveränderte Zeile …', '… 120 unveränderte Zeilen …']);
  });
});

describe('missingTextReason', () => {
  const big = 'x'.repeat(16 * 1024 * 1024 + 1);
  it.each([
    ['texts on both sides', 'a', 'b', { old_string: 'a', new_string: 'b' }, null],
    ['a real empty file written', '', '', { content: '' }, null],
    ['a new file', '', 'x', { content: 'x' }, null],
    ['an edit that empties the file', 'a', '', { old_string: 'a', new_string: '' }, null],
    ['edit of a file sent without text', '', '', { old_string: 'a', new_string: 'b' }, NO_TEXT_DIFF],
    ['multi-edit of a file sent without text', '', 'b', { edits: [{ old_string: 'a', new_string: 'b' }] }, NO_TEXT_DIFF],
    ['a write of more than 16 MiB', '', '', { content: big }, TOO_LARGE_NO_DIFF],
    ['null side', null, 'x', { content: 'x' }, NO_TEXT_DIFF],
    ['both empty, no input to tell', '', '', undefined, NO_TEXT_DIFF]
  ])('%s', (_name, before, after, input, reason) => {
    expect(missingTextReason(before, after, input)).toBe(reason);
  });
});
