// The line diff of a file-edit slide on two 5,000-line files: an ordinary
// edit, two files without a common line, and a file whose halves swapped.
// The scanning walk that the diff is described by runs beside it as the
// reference (ratio = scanning / page).
import { it } from 'vitest';
import { lineDiff } from '../src/lib/views/presentation/lineDiff';
import { scanningLineDiff } from '../test/lineDiffScan';

const LINES = 5000;

const source = (tag: string) =>
  Array.from({ length: LINES }, (_, i) => (i % 7 === 0 ? '' : `  const ${tag}${i} = compute(${i}, "${tag}"); // Zeile ${i}`));

function edited(lines: string[]): string[] {
  const out: string[] = [];
  lines.forEach((line, i) => {
    if (i % 97 === 0) return; // deleted
    out.push(i % 50 === 0 ? line + ' // geändert' : line);
    if (i % 211 === 0) out.push(`  neu(${i});`, `  neu(${i} + 1);`);
  });
  return out.slice(0, LINES);
}

const base = source('v');
const CASES: [string, string[], string[]][] = [
  ['edit', base, edited(base)],
  ['unrelated', base, source('w')],
  ['halves swapped', base, [...base.slice(LINES / 2), ...base.slice(0, LINES / 2)]]
];

function median(fn: () => unknown, rounds: number): number {
  const times: number[] = [];
  for (let r = 0; r < rounds; r++) {
    const t0 = performance.now();
    fn();
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

it('line diff of two 5,000-line files', () => {
  for (const [name, a, b] of CASES) {
    const before = a.join('\n');
    const after = b.join('\n');
    if (JSON.stringify(lineDiff(before, after)) !== JSON.stringify(scanningLineDiff(before, after))) {
      throw new Error(`${name}: the two walks disagree`);
    }
    const page = median(() => lineDiff(before, after), 21);
    const scan = median(() => scanningLineDiff(before, after), 3);
    console.log(`line-diff ${name}: ${page.toFixed(2)} ms (scanning walk ${scan.toFixed(1)} ms, ratio ${(scan / page).toFixed(0)})`);
  }
});
