// The file-edit line diff walked as it is described, scanning both texts for
// every look-ahead: the reference that the page's indexed version must match
// (tests) and beat (benchmark).
import type { DiffLine } from '$lib/views/presentation/lineDiff';

export function scanningLineDiff(before: string, after: string): DiffLine[] {
  const o = before.split('\n');
  const n = after.split('\n');
  const out: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < o.length || j < n.length) {
    if (i >= o.length) out.push({ kind: 'add', text: n[j++] });
    else if (j >= n.length) out.push({ kind: 'del', text: o[i++] });
    else if (o[i] === n[j]) {
      out.push({ kind: 'keep', text: o[i] });
      i++;
      j++;
    } else {
      const a = n.indexOf(o[i], j);
      const b = o.indexOf(n[j], i);
      if (a < 0 && b < 0) out.push({ kind: 'del', text: o[i++] }, { kind: 'add', text: n[j++] });
      else if (a < 0) out.push({ kind: 'del', text: o[i++] });
      else out.push({ kind: 'add', text: n[j++] });
    }
  }
  return out;
}
