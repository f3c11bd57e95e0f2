// Where a Markdown text falls apart into top-level blocks that marked reads
// the same alone as within the whole text, found in one pass over its lines.
//
// A cut stands before a line that follows a blank line, is indented by at most
// three spaces and starts something new: never inside a fenced code block or
// an HTML block that runs across blank lines (script, pre, style, textarea,
// comments, processing instructions, declarations, CDATA), never before an
// indented line (indented code and list items go on across blank lines), and
// after a list only before a line that is neither a list item nor indented.
// What is not sure to start anew stays in the block before: a missed cut costs
// time, a wrong one would change the rendering.

export interface Split {
  /** Where the blocks start, the first at `from`. */
  starts: number[];
  /**
   * The last start whose cut can no longer change as the text grows at its
   * end (the first line of its block is complete): a later split of the
   * grown text may begin there.
   */
  settled: number;
}

const BLANK = /^[ \t]*\r?$/;
const FRESH = /^ {0,3}\S/;
const BULLET = /^ {0,3}(?:[*+-]|\d{1,9}[.)])(?:[ \t]|\r?$)/;
const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const HTML_START = /^ {0,3}<(?:(script|pre|style|textarea)(?:[\s>]|$)|(!--)|(\?)|(!\[CDATA\[)|(![A-Za-z]))/i;

/** The end of the HTML block starting at `at` (its opener matched as `m`), or -1 when it has none yet. */
function htmlEnd(text: string, at: number, m: RegExpExecArray): number {
  const after = at + m[0].length;
  if (m[1]) {
    const close = new RegExp(`</${m[1]}>`, 'gi');
    close.lastIndex = after;
    return close.exec(text) ? close.lastIndex : -1;
  }
  if (m[2]) {
    // "<!-->" and "<!--->" are whole comments.
    if (text.startsWith('>', after)) return after + 1;
    if (text.startsWith('->', after)) return after + 2;
    const e = text.indexOf('-->', after);
    return e < 0 ? -1 : e + 3;
  }
  const end = m[3] ? '?>' : m[4] ? ']]>' : '>';
  const e = text.indexOf(end, after);
  return e < 0 ? -1 : e + end.length;
}

/** The top-level blocks of `text` from `from` on; `from` must be the start of a block. */
export function splitBlocks(text: string, from = 0): Split {
  const starts = [from];
  let settled = from;
  let content = false; // the block has a line that is not blank
  let blank = false; // the line before was blank
  let list = false; // the block may hold a list
  let fence: RegExp | null = null; // the closing line of the open fence
  let at = from;
  while (at < text.length) {
    const nl = text.indexOf('\n', at);
    const end = nl < 0 ? text.length : nl;
    const line = text.slice(at, end);
    if (fence) {
      if (fence.test(line)) fence = null;
    } else if (BLANK.test(line)) {
      blank = true;
    } else {
      if (blank && content && FRESH.test(line) && (!list || (line[0] !== ' ' && !BULLET.test(line)))) {
        starts.push(at);
        if (nl >= 0) settled = at;
        list = false;
      }
      blank = false;
      content = true;
      if (BULLET.test(line)) list = true;
      const f = FENCE.exec(line);
      if (f && !(f[1][0] === '`' && f[2].includes('`'))) {
        // Closed by a line of at least as many of the same marks.
        fence = new RegExp(`^ {0,3}${f[1][0]}{${f[1].length},}[ \\t]*\\r?$`);
      } else if (line.includes('<')) {
        const h = HTML_START.exec(line);
        if (h) {
          const e = htmlEnd(text, at, h);
          if (e < 0) break;
          // The block goes on to the end of the line that closes it.
          const next = text.indexOf('\n', e);
          if (next < 0) break;
          at = next + 1;
          continue;
        }
      }
    }
    if (nl < 0) break;
    at = nl + 1;
  }
  return { starts, settled };
}
