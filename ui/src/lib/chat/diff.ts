// Line diff of two texts for the change previews.

export type DiffKind = 'added' | 'removed' | 'unchanged';

export interface DiffLine {
  kind: DiffKind;
  oldNo: number | null;
  newNo: number | null;
  text: string;
}

export interface DiffResult {
  lines: DiffLine[];
  added: number;
  removed: number;
  unchanged: number;
}

/** Largest LCS table (cells) built in one go; bigger inputs are narrowed first. */
export const DIFF_CELL_BUDGET = 4_000_000;

// LCS table walk over old[o0..o1) and new[n0..n1), appending to out.
function tableDiff(a: string[], b: string[], oBase: number, nBase: number, out: DiffLine[]): void {
  const n = a.length;
  const m = b.length;
  const w = m + 1;
  const t = new Uint32Array((n + 1) * w);
  for (let i = 1; i <= n; i++) {
    for (let j = 1; j <= m; j++) {
      t[i * w + j] = a[i - 1] === b[j - 1] ? t[(i - 1) * w + j - 1] + 1 : Math.max(t[(i - 1) * w + j], t[i * w + j - 1]);
    }
  }
  // Back-track into the common subsequence.
  const lcs: string[] = [];
  let i = n;
  let j = m;
  while (i > 0 && j > 0) {
    if (a[i - 1] === b[j - 1]) {
      lcs.push(a[i - 1]);
      i--;
      j--;
    } else if (t[(i - 1) * w + j] > t[i * w + j - 1]) i--;
    else j--;
  }
  lcs.reverse();
  // Merge walk.
  let oi = 0;
  let ni = 0;
  let li = 0;
  while (oi < n || ni < m) {
    if (li < lcs.length && oi < n && a[oi] === lcs[li]) {
      if (ni < m && b[ni] === lcs[li]) {
        out.push({ kind: 'unchanged', oldNo: oBase + oi + 1, newNo: nBase + ni + 1, text: a[oi] });
        oi++;
        ni++;
        li++;
      } else {
        out.push({ kind: 'added', oldNo: null, newNo: nBase + ni + 1, text: b[ni] });
        ni++;
      }
    } else if (oi < n && (li >= lcs.length || a[oi] !== lcs[li])) {
      out.push({ kind: 'removed', oldNo: oBase + oi + 1, newNo: null, text: a[oi] });
      oi++;
    } else {
      out.push({ kind: 'added', oldNo: null, newNo: nBase + ni + 1, text: b[ni] });
      ni++;
    }
  }
}

/**
 * Line diff. The full LCS table runs while it fits the cell budget; above it the
 * common prefix and suffix are taken off first, and a middle still too big is
 * shown as one removed and one added block.
 */
export function lineDiff(oldText: string, newText: string, budget = DIFF_CELL_BUDGET): DiffResult {
  const a = oldText.split('\n');
  const b = newText.split('\n');
  const lines: DiffLine[] = [];
  if ((a.length + 1) * (b.length + 1) <= budget) {
    tableDiff(a, b, 0, 0, lines);
  } else {
    let pre = 0;
    while (pre < a.length && pre < b.length && a[pre] === b[pre]) pre++;
    let suf = 0;
    while (suf < a.length - pre && suf < b.length - pre && a[a.length - 1 - suf] === b[b.length - 1 - suf]) suf++;
    for (let k = 0; k < pre; k++) lines.push({ kind: 'unchanged', oldNo: k + 1, newNo: k + 1, text: a[k] });
    const midA = a.slice(pre, a.length - suf);
    const midB = b.slice(pre, b.length - suf);
    if ((midA.length + 1) * (midB.length + 1) <= budget) tableDiff(midA, midB, pre, pre, lines);
    else {
      midA.forEach((text, k) => lines.push({ kind: 'removed', oldNo: pre + k + 1, newNo: null, text }));
      midB.forEach((text, k) => lines.push({ kind: 'added', oldNo: null, newNo: pre + k + 1, text }));
    }
    for (let k = suf; k > 0; k--) {
      lines.push({ kind: 'unchanged', oldNo: a.length - k + 1, newNo: b.length - k + 1, text: a[a.length - k] });
    }
  }
  let added = 0;
  let removed = 0;
  for (const l of lines) {
    if (l.kind === 'added') added++;
    else if (l.kind === 'removed') removed++;
  }
  return { lines, added, removed, unchanged: lines.length - added - removed };
}

export type ShownLine = DiffLine | { kind: 'gap' };

/** The lines within 3 positions of a change, with a gap marker between runs; all lines in the full view. */
export function visibleLines(lines: DiffLine[], full: boolean): ShownLine[] {
  if (full) return lines;
  const keep = new Uint8Array(lines.length);
  lines.forEach((l, i) => {
    if (l.kind === 'unchanged') return;
    for (let k = Math.max(0, i - 3); k <= Math.min(lines.length - 1, i + 3); k++) keep[k] = 1;
  });
  const out: ShownLine[] = [];
  let last = -1;
  for (let i = 0; i < lines.length; i++) {
    if (!keep[i]) continue;
    if (last >= 0 && i !== last + 1) out.push({ kind: 'gap' });
    out.push(lines[i]);
    last = i;
  }
  return out;
}

/** ".../" and the last two parts of a path with more than three parts. */
export function shortDiffName(path: string): string {
  const parts = path.split('/');
  return parts.length > 3 ? `.../${parts.slice(-2).join('/')}` : path;
}
