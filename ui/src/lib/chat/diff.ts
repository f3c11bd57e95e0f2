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

// Lines become integers first (equal text, equal number), so the comparisons
// below are integer compares. Lines found on one side only can never be common
// and are taken out before the search, which keeps a file rewritten wholesale
// cheap. What is left goes through Myers' O(ND) search in linear space: the
// middle snake splits each range in two halves of about equal cost. A range
// whose search runs past SEARCH_COST_LIMIT edits (a file sorted or shuffled,
// say) is split at the point the forward search got furthest: the result still
// holds every line once, only no longer surely the shortest.

const SEARCH_COST_LIMIT = 4096;

/** Matches of the common subsequence: match[i] is the line of `b` that old line i stays as, or -1. */
function commonLines(a: string[], b: string[]): Int32Array {
  const match = new Int32Array(a.length).fill(-1);
  // The lines both ends share are matched as they are; only the middle is searched.
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) match[start] = start++;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) match[--endA] = --endB;
  if (start > 0 || endA < a.length || endB < b.length) {
    if (endA > start && endB > start) {
      const inner = commonLines(a.slice(start, endA), b.slice(start, endB));
      for (let i = 0; i < inner.length; i++) if (inner[i] >= 0) match[start + i] = start + inner[i];
    }
    return match;
  }
  const ids = new Map<string, number>();
  const number = (lines: string[]) => {
    const out = new Int32Array(lines.length);
    for (let i = 0; i < lines.length; i++) {
      let id = ids.get(lines[i]);
      if (id === undefined) {
        id = ids.size;
        ids.set(lines[i], id);
      }
      out[i] = id;
    }
    return out;
  };
  const ha = number(a);
  const hb = number(b);
  const inA = new Uint8Array(ids.size);
  const inB = new Uint8Array(ids.size);
  for (let i = 0; i < ha.length; i++) inA[ha[i]] = 1;
  for (let i = 0; i < hb.length; i++) inB[hb[i]] = 1;
  // Keep only the lines both sides have, with their original positions.
  const keep = (h: Int32Array, other: Uint8Array) => {
    let n = 0;
    for (let i = 0; i < h.length; i++) if (other[h[i]]) n++;
    const ids2 = new Int32Array(n);
    const pos = new Int32Array(n);
    let k = 0;
    for (let i = 0; i < h.length; i++) {
      if (other[h[i]]) {
        ids2[k] = h[i];
        pos[k++] = i;
      }
    }
    return { ids: ids2, pos };
  };
  const ka = keep(ha, inB);
  const kb = keep(hb, inA);
  const m = new Int32Array(ka.ids.length).fill(-1);
  myers(ka.ids, kb.ids, m);
  for (let i = 0; i < m.length; i++) if (m[i] >= 0) match[ka.pos[i]] = kb.pos[m[i]];
  return match;
}

/** Fills match[x] = y for the common subsequence of A and B (indices into the reduced arrays). */
function myers(A: Int32Array, B: Int32Array, match: Int32Array): void {
  // An explicit stack of ranges [a0, a1, b0, b1]; each range is split at its middle snake.
  const stack: number[] = [0, A.length, 0, B.length];
  while (stack.length) {
    let b1 = stack.pop() as number;
    let b0 = stack.pop() as number;
    let a1 = stack.pop() as number;
    let a0 = stack.pop() as number;
    while (a0 < a1 && b0 < b1 && A[a0] === B[b0]) match[a0++] = b0++;
    while (a0 < a1 && b0 < b1 && A[a1 - 1] === B[b1 - 1]) match[--a1] = --b1;
    if (a0 === a1 || b0 === b1) continue;
    const split = middleSnake(A, B, a0, a1, b0, b1);
    if (split === null) continue; // nothing in common
    const [x, y] = split;
    stack.push(a0, x, b0, y, x, a1, y, b1);
  }
}

/**
 * The point where the forward and the backward search of A[a0..a1) against
 * B[b0..b1) meet (absolute indices), or null when the ranges share no line.
 * Both ends of the ranges differ (the caller trimmed them).
 */
function middleSnake(A: Int32Array, B: Int32Array, a0: number, a1: number, b0: number, b1: number): [number, number] | null {
  const n = a1 - a0;
  const m = b1 - b0;
  const maxD = Math.ceil((n + m) / 2);
  const off = maxD;
  const len = 2 * maxD + 2;
  const v1 = new Int32Array(len).fill(-1);
  const v2 = new Int32Array(len).fill(-1);
  v1[off + 1] = 0;
  v2[off + 1] = 0;
  const delta = n - m;
  const front = (delta & 1) !== 0;
  let k1start = 0;
  let k1end = 0;
  let k2start = 0;
  let k2end = 0;
  for (let d = 0; d < maxD; d++) {
    for (let k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
      const i1 = off + k1;
      let x1 = k1 === -d || (k1 !== d && v1[i1 - 1] < v1[i1 + 1]) ? v1[i1 + 1] : v1[i1 - 1] + 1;
      let y1 = x1 - k1;
      while (x1 < n && y1 < m && A[a0 + x1] === B[b0 + y1]) {
        x1++;
        y1++;
      }
      v1[i1] = x1;
      if (x1 > n) k1end += 2;
      else if (y1 > m) k1start += 2;
      else if (front) {
        const i2 = off + delta - k1;
        if (i2 >= 0 && i2 < len && v2[i2] !== -1 && x1 >= n - v2[i2]) return [a0 + x1, b0 + y1];
      }
    }
    for (let k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
      const i2 = off + k2;
      let x2 = k2 === -d || (k2 !== d && v2[i2 - 1] < v2[i2 + 1]) ? v2[i2 + 1] : v2[i2 - 1] + 1;
      let y2 = x2 - k2;
      while (x2 < n && y2 < m && A[a1 - 1 - x2] === B[b1 - 1 - y2]) {
        x2++;
        y2++;
      }
      v2[i2] = x2;
      if (x2 > n) k2end += 2;
      else if (y2 > m) k2start += 2;
      else if (!front) {
        const i1 = off + delta - k2;
        if (i1 >= 0 && i1 < len && v1[i1] !== -1) {
          const x1 = v1[i1];
          const y1 = off + x1 - i1;
          if (x1 >= n - x2) return [a0 + x1, b0 + y1];
        }
      }
    }
    if (d >= SEARCH_COST_LIMIT) {
      let best = -1;
      let bx = 0;
      let by = 0;
      for (let k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const x1 = v1[off + k1];
        const y1 = x1 - k1;
        if (x1 <= n && y1 >= 0 && y1 <= m && x1 + y1 > best && (x1 < n || y1 < m)) {
          best = x1 + y1;
          bx = x1;
          by = y1;
        }
      }
      if (best > 0) return [a0 + bx, b0 + by];
    }
  }
  return null;
}

/**
 * Line diff: every line of both texts once, in order, as unchanged, removed or
 * added; between two unchanged lines the removed ones come before the added.
 */
export function lineDiff(oldText: string, newText: string): DiffResult {
  const a = oldText.split('\n');
  const b = newText.split('\n');
  const match = commonLines(a, b);
  const lines: DiffLine[] = [];
  let added = 0;
  let removed = 0;
  let j = 0;
  for (let i = 0; i <= a.length; i++) {
    const to = i < a.length ? match[i] : b.length;
    if (i < a.length && to < 0) {
      lines.push({ kind: 'removed', oldNo: i + 1, newNo: null, text: a[i] });
      removed++;
      continue;
    }
    for (; j < to; j++) {
      lines.push({ kind: 'added', oldNo: null, newNo: j + 1, text: b[j] });
      added++;
    }
    if (i < a.length) {
      lines.push({ kind: 'unchanged', oldNo: i + 1, newNo: j + 1, text: a[i] });
      j++;
    }
  }
  return { lines, added, removed, unchanged: lines.length - added - removed };
}

/** Unchanged lines left out between two hunks. */
export interface DiffGap {
  kind: 'gap';
  count: number;
}

export type ShownLine = DiffLine | DiffGap;

/** Lines of unchanged context kept on each side of a change. */
export const DIFF_CONTEXT = 3;

/**
 * The hunks: the lines within DIFF_CONTEXT positions of a change, with a gap
 * between two hunks that tells how many unchanged lines it stands for; all
 * lines in the full view.
 */
export function visibleLines(lines: DiffLine[], full: boolean): ShownLine[] {
  if (full) return lines;
  const out: ShownLine[] = [];
  let last = -1; // last line put out
  let keepTo = -1; // lines up to here are context after a change
  for (let i = 0; i < lines.length; i++) {
    if (lines[i].kind === 'unchanged') {
      if (i <= keepTo) {
        out.push(lines[i]);
        last = i;
      }
      continue;
    }
    const from = Math.max(last + 1, i - DIFF_CONTEXT);
    if (last >= 0 && from > last + 1) out.push({ kind: 'gap', count: from - last - 1 });
    for (let k = from; k <= i; k++) out.push(lines[k]);
    last = i;
    keepTo = i + DIFF_CONTEXT;
  }
  return out;
}

/** The text of a gap row. */
export function gapText(count: number): string {
  return `… ${count} unveränderte ${count === 1 ? 'Zeile' : 'Zeilen'} …`;
}

/** Rows a diff puts in the document at first (the view shows about 25); more come as it is scrolled. */
export const DIFF_FIRST_ROWS = 200;
/** Rows a diff grows to by scrolling; more come on request. */
export const DIFF_ROW_LIMIT = 2000;
/** Rows added at a time when asked for more and while scrolling down. */
export const DIFF_ROW_STEP = 500;

export const NO_TEXT_DIFF = 'Kein Textvergleich möglich';
export const TOO_LARGE_NO_DIFF = 'Datei zu groß für einen Textvergleich (über 16 MiB)';
export const BINARY_NO_DIFF = 'Binärdatei: kein Textvergleich möglich';
export const UNREADABLE_NO_DIFF =
  'Inhalt nicht lesbar (oder über 16 MiB): kein Textvergleich möglich, die Änderung lässt sich nicht zurücksetzen';

/** What the card says for the host's reason of a change without text. */
export function noTextText(reason: 'too-large' | 'binary' | 'unreadable'): string {
  return reason === 'too-large' ? TOO_LARGE_NO_DIFF : reason === 'binary' ? BINARY_NO_DIFF : UNREADABLE_NO_DIFF;
}

/** Files above this size come without their text from the host. */
const TEXT_CAP_BYTES = 16 * 1024 * 1024;

function utf8Length(s: string): number {
  if (s.length * 3 <= TEXT_CAP_BYTES) return s.length; // cannot be over the cap either way
  return new TextEncoder().encode(s).length;
}

/**
 * Why a file change has no text to compare, or null when it has. The host sends
 * a file that is not UTF-8 or larger than 16 MiB as "" (or null): an empty side
 * counts as missing when the tool's input says it had text, and both sides
 * empty without such input cannot be told from a real empty file.
 */
export function missingTextReason(before: string | null, after: string | null, input?: Record<string, unknown>): string | null {
  const str = (v: unknown) => (typeof v === 'string' ? v : '');
  if (!input || Object.keys(input).length === 0) {
    return before === null || after === null || (before === '' && after === '') ? NO_TEXT_DIFF : null;
  }
  const edits: unknown[] = Array.isArray(input.edits) ? input.edits : [];
  const part = (key: string) =>
    str(input[key]) + edits.map((e) => (e && typeof e === 'object' ? str((e as Record<string, unknown>)[key]) : '')).join('');
  const written = str(input.content);
  const removes = part('old_string');
  const adds = written + part('new_string') + str(input.new_source);
  const beforeGone = before === null || (before === '' && removes !== '');
  const afterGone = after === null || (after === '' && adds !== '');
  if (!beforeGone && !afterGone) return null;
  if (afterGone && utf8Length(written) > TEXT_CAP_BYTES) return TOO_LARGE_NO_DIFF;
  return NO_TEXT_DIFF;
}

/** ".../" and the last two parts of a path with more than three parts. */
export function shortDiffName(path: string): string {
  const parts = path.split('/');
  return parts.length > 3 ? `.../${parts.slice(-2).join('/')}` : path;
}
