import { describe, expect, it } from 'vitest';
import { lineDiff, type DiffLine } from './lineDiff';
import { scanningLineDiff } from '../../../../test/lineDiffScan';

const show = (d: DiffLine[]) => d.map((l) => `${l.kind} ${l.text}`);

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
      expect(lineDiff(before, after), `${JSON.stringify(before)} → ${JSON.stringify(after)}`).toEqual(scanningLineDiff(before, after));
    }
  });
});
