import { describe, expect, it } from 'vitest';
import { lineDiff, type DiffLine } from './lineDiff';

const show = (d: DiffLine[]) => d.map((l) => `${l.kind} ${l.text}`);

// The walk as written down, scanning for each look-ahead: the fast version must agree with it.
function slowDiff(before: string, after: string): DiffLine[] {
  const o = before.split('\n');
  const n = after.split('\n');
  const out: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < o.length || j < n.length) {
    if (i >= o.length) out.push({ kind: 'add', text: n[j++] });
    else if (j >= n.length) out.push({ kind: 'del', text: o[i++] });
    else if (o[i] === n[j]) (out.push({ kind: 'keep', text: o[i] }), i++, j++);
    else {
      const a = n.indexOf(o[i], j);
      const b = o.indexOf(n[j], i);
      if (a < 0 && b < 0) out.push({ kind: 'del', text: o[i++] }, { kind: 'add', text: n[j++] });
      else if (a < 0) out.push({ kind: 'del', text: o[i++] });
      else out.push({ kind: 'add', text: n[j++] });
    }
  }
  return out;
}

describe('line diff of a file edit', () => {
  it.each([
    ['a changed middle line', 'a\nb\nc', 'a\nx\nc', ['keep a', 'del b', 'add x', 'keep c']],
    ['a dropped first line', 'a\nb', 'b', ['del a', 'keep b']],
    ['an empty old text is one empty line', '', 'x', ['del ', 'add x']],
    ['equal texts', 'a\nb', 'a\nb', ['keep a', 'keep b']],
    ['an inserted line', 'a\nc', 'a\nb\nc', ['keep a', 'add b', 'keep c']],
    ['lines appended', 'a', 'a\nb\nc', ['keep a', 'add b', 'add c']],
    ['lines cut off', 'a\nb\nc', 'a', ['keep a', 'del b', 'del c']],
    // The old line comes later in the new text: everything up to it is added.
    ['a line moved up', 'a\nb\nc', 'c\na\nb', ['add c', 'keep a', 'keep b', 'del c']],
    ['a repeated line', 'x\nx\ny', 'x\ny\nx', ['keep x', 'add y', 'keep x', 'del y']],
    ['a trailing line feed adds an empty last line', 'a', 'a\n', ['keep a', 'add ']]
  ])('%s', (_name, before, after, want) => {
    expect(show(lineDiff(before, after))).toEqual(want);
  });

  it('agrees with the scanning walk on random edits with repeated lines', () => {
    let seed = 7;
    const rand = (k: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % k);
    for (let round = 0; round < 300; round++) {
      const before = Array.from({ length: rand(12) }, () => 'abcde'[rand(5)]).join('\n');
      const after = Array.from({ length: rand(12) }, () => 'abcdef'[rand(6)]).join('\n');
      expect(lineDiff(before, after), `${JSON.stringify(before)} → ${JSON.stringify(after)}`).toEqual(slowDiff(before, after));
    }
  });
});
