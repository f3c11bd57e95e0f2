// The line diff that a file-edit slide replays. Both texts are split at line
// feeds (an empty text is one empty line). Walking old line i and new line j:
// equal lines are kept; otherwise a new line is added when the old line still
// turns up further down the new text, an old line is deleted when it does not
// but the new line turns up further down the old text, and when neither turns
// up the old line is deleted and the new one added.

export type DiffKind = 'keep' | 'del' | 'add';

export interface DiffLine {
  kind: DiffKind;
  text: string;
}

function positions(lines: string[]): Map<string, number[]> {
  const at = new Map<string, number[]>();
  lines.forEach((line, i) => {
    const list = at.get(line);
    if (list) list.push(i);
    else at.set(line, [i]);
  });
  return at;
}

/** Whether `line` occurs at an index ≥ from (indices ascending). */
function occursFrom(at: Map<string, number[]>, line: string, from: number): boolean {
  const list = at.get(line);
  return list !== undefined && list[list.length - 1] >= from;
}

export function lineDiff(before: string, after: string): DiffLine[] {
  const old = before.split('\n');
  const neu = after.split('\n');
  const inOld = positions(old);
  const inNew = positions(neu);
  const out: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < old.length || j < neu.length) {
    if (i >= old.length) {
      out.push({ kind: 'add', text: neu[j++] });
    } else if (j >= neu.length) {
      out.push({ kind: 'del', text: old[i++] });
    } else if (old[i] === neu[j]) {
      out.push({ kind: 'keep', text: old[i] });
      i++;
      j++;
    } else if (occursFrom(inNew, old[i], j)) {
      out.push({ kind: 'add', text: neu[j++] });
    } else if (occursFrom(inOld, neu[j], i)) {
      out.push({ kind: 'del', text: old[i++] });
    } else {
      out.push({ kind: 'del', text: old[i++] });
      out.push({ kind: 'add', text: neu[j++] });
    }
  }
  return out;
}
