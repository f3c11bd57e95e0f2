// Agent text to safe HTML: the reasoning preamble folds into a 💭 block, Markdown
// goes through marked one top-level block at a time, and everything passes the
// sanitiser before the page sees it.
import DOMPurify from 'dompurify';
import { blockDefs, escapeHtml, lexBlock, marked, type Links } from './markedSetup';
import { splitBlocks } from './markdownBlocks';

export { escapeHtml, mayBeSetextHeading } from './markedSetup';

const PREAMBLE_START =
  /^(Lass mich|Let me|Ich (schaue|prüfe|analysiere|untersuche|überleg|werde)|OK,? (lass|ich)|Gut,? (lass|ich)|Hmm|Also,? |Zunächst|Zuerst|Schauen wir|Jetzt (schaue|prüfe|check))/;
const PREAMBLE_END = /^(# |## |### |\*\*|Die |Das |Hier |Zusammen|Fertig|Erledigt|Done|✅|---)/;

/** Folds a reasoning preamble of more than five lines into a thinking-inline division. */
export function foldPreamble(text: string): string {
  if (text.includes('thinking-inline')) return text;
  if (text.includes('thinking-block')) {
    return text.replace(
      /<details[^>]*class="[^"]*thinking-block[^"]*"[^>]*>[\s\S]*?<div[^>]*class="[^"]*thinking-content[^"]*"[^>]*>([\s\S]*?)<\/div>[\s\S]*?<\/details>/g,
      (_m, inner: string) => `<div class="thinking-inline"><span class="thinking-label">💭</span>${inner}</div>`
    );
  }
  const lines = text.split('\n');
  const start = lines.findIndex((l) => PREAMBLE_START.test(l));
  if (start < 0) return text;
  let end = -1;
  for (let i = start + 1; i + 1 < lines.length; i++) {
    if (lines[i].trim() === '' && PREAMBLE_END.test(lines[i + 1])) {
      end = i;
      break;
    }
  }
  if (end < 0) return text;
  const preamble = lines.slice(start, end).join('\n').trim();
  if (preamble.split('\n').length <= 5) return text;
  const rest = lines.slice(end + 1).join('\n').trim();
  return `<div class="thinking-inline"><span class="thinking-label">💭</span>${escapeHtml(preamble)}</div>\n\n${rest}`;
}

const ALLOWED_TAGS = [
  'a', 'b', 'blockquote', 'br', 'code', 'del', 'details', 'div', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'i',
  'img', 'input', 'kbd', 'li', 'ol', 'p', 'pre', 's', 'span', 'strong', 'sub', 'summary', 'sup', 'table', 'tbody',
  'td', 'th', 'thead', 'tr', 'ul'
];
const ALLOWED_ATTR = ['href', 'title', 'alt', 'src', 'class', 'data-lang', 'align', 'type', 'checked', 'disabled', 'open', 'start'];

// Attributes whose plain values the URI rule below would drop (it reads every
// value that is no known text attribute as an address); each stays in its own form only.
const PLAIN_VALUES: Record<string, RegExp> = {
  type: /^checkbox$/,
  align: /^(?:left|center|right)$/,
  start: /^\d{1,9}$/
};

type Purifier = ReturnType<typeof DOMPurify>;

/** A sanitiser of its own (the page's other users of DOMPurify keep theirs), each set up once when first needed: for the start of a document, and for HTML after other content. */
const purifiers: { start?: Purifier; body?: Purifier } = {};

function purifier(forceBody: boolean): Purifier {
  const p = DOMPurify(window);
  p.addHook('uponSanitizeAttribute', (_node, data) => {
    if (data.attrName === 'data-lang') data.forceKeepAttr = true;
    else if (Object.hasOwn(PLAIN_VALUES, data.attrName) && PLAIN_VALUES[data.attrName].test(data.attrValue))
      data.forceKeepAttr = true;
  });
  p.addHook('afterSanitizeAttributes', (node) => {
    const el = node as Element;
    if (el.tagName === 'IMG') {
      const src = el.getAttribute('src') ?? '';
      if (!/^data:image\//i.test(src)) el.remove();
    } else if (el.tagName === 'A') {
      if (el.hasAttribute('href')) {
        el.setAttribute('target', '_blank');
        el.setAttribute('rel', 'noopener noreferrer');
      }
    } else if (el.tagName === 'INPUT') {
      if (el.getAttribute('type') !== 'checkbox') el.remove();
      else el.setAttribute('disabled', '');
    }
  });
  // The configuration is read once here, not on every call.
  p.setConfig({
    FORCE_BODY: forceBody,
    ALLOWED_TAGS,
    ALLOWED_ATTR: [...ALLOWED_ATTR, 'target', 'rel'],
    ALLOW_DATA_ATTR: false,
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|data:image\/|#)/i
  });
  return p;
}

/**
 * HTML that is safe to insert: script, handlers, script URLs and remote images
 * are gone. `inBody`: the HTML stands after other content (a later block of a
 * text), where a comment at its start and the line end after it are read as
 * part of the body; at the very start of a document the parser drops that
 * line end.
 */
export function sanitize(html: string, inBody = false): string {
  const p = inBody ? (purifiers.body ??= purifier(true)) : (purifiers.start ??= purifier(false));
  return p.sanitize(html) as string;
}

// Elements without content: they need no closing tag.
const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'keygen', 'link', 'meta', 'param', 'source', 'track', 'wbr']);
const TAG = /<(\/?)([a-zA-Z][a-zA-Z0-9-]*)[^>]*>|<!--/g;

/**
 * Runs the tags of `html` against `stack`, the elements left open before it.
 * False when they do not nest cleanly (a comment left open, a closing tag of
 * an element that is not the innermost): the browser reads what follows in
 * the light of it, so the rest must be read together.
 */
function nestTags(html: string, stack: string[]): boolean {
  TAG.lastIndex = 0;
  for (let m; (m = TAG.exec(html)); ) {
    if (m[0] === '<!--') {
      const end = html.indexOf('-->', TAG.lastIndex);
      if (end < 0) return false;
      TAG.lastIndex = end + 3;
    } else if (m[1]) {
      if (stack.at(-1) !== m[2].toLowerCase()) return false;
      stack.pop();
    } else if (!VOID.has(m[2].toLowerCase())) {
      // "<div/>" opens a div as well: the slash means nothing to HTML.
      stack.push(m[2].toLowerCase());
    }
  }
  return true;
}

// Blocks sanitised together at most, and the mark between them: an element the
// sanitiser keeps as it is, which marked never writes for a text without "<".
const BATCH = 16;
const CUT = '<hr class="markdown-cut">';

/** One top-level block of a text and its rendering. */
interface Block {
  text: string;
  /** Its link definitions; null when it has none. */
  defs: Links | null;
  /** marked's HTML for it, not yet sanitised; null until it is rendered. */
  raw: string | null;
  /** Whether a raw link left open before it reached into it when it was rendered, and whether one is open after it. */
  inLinkIn: boolean;
  inLinkOut: boolean;
  /** Raw HTML in it leaves an element open (or nests wrongly): it is sanitised together with the blocks after it. */
  open: boolean;
  /** `raw` sanitised, when the block is sanitised alone: after other blocks, and as the first block. */
  clean: string | null;
  cleanAtStart: string | null;
  /** Its text as a link label compares (spaces folded, case folded), to find the references a new definition changes. */
  labels: string | null;
}

const labelForm = (text: string) => text.replace(/[ \t\r\n]+/g, ' ').toLowerCase().toUpperCase().toLowerCase();

/** What a rendering shows so far. */
export interface MarkdownView {
  /** Sanitised HTML of the rendered blocks, in order: a block's own, or that of blocks that share an open element. */
  groups: string[];
  /** Blocks are not rendered yet: at the start (the groups are those of the end) or after the groups. */
  pending: 'start' | 'end' | null;
}

/**
 * A Markdown text as top-level blocks, each lexed and sanitised alone, with
 * the HTML marked gives for the whole text. A text that grows at its end (a
 * streamed answer) is split again only from its last open block on; a block
 * whose text did not change keeps its rendering, so a finished block is
 * never lexed again. The links of the whole text's definitions apply in
 * every block; a definition that changes renders again only the blocks that
 * may refer to it. A large text can be rendered a part at a time, the end
 * first (what the chat shows of it), with render(deadline).
 */
export class MarkdownBlocks {
  private text = '';
  // The text before it has no line that may start a preamble / no thinking block.
  private plainTo = 0;
  private thinkTo = 0;
  /** A preamble's start found: where the search for its end goes on, its end (-1 until found), and, once it folds, the fold and where the rest starts. */
  private preamble: { start: number; scan: number; end: number; lead: string | null; rest: number } | null = null;
  private source = '';
  private blocks: Block[] = [];
  private starts: number[] = [];
  private settled = 0;
  private links: Links = Object.create(null);
  private shared = new Map<string, string>();
  /** What sanitising took lately per block, in ms: a render with a deadline leaves room for its last batch. */
  private sanitizeMs = 0;

  /** Takes the text as it is now; renders nothing yet. */
  update(text: string): void {
    const source = this.folded(text);
    const keep = source.startsWith(this.source) ? this.settled : 0;
    const from = keep < this.starts.length ? this.starts[keep] : 0;
    const again = new Map<string, Block>();
    let defsChanged = false;
    for (const b of this.blocks.slice(keep)) {
      again.set(b.text, b);
      if (b.defs) defsChanged = true;
    }
    const split = splitBlocks(source, from);
    const fresh = split.starts.map((start, i) => {
      const text = source.slice(start, split.starts[i + 1] ?? source.length);
      const old = again.get(text);
      if (old) {
        again.delete(text);
        return old;
      }
      const defs = blockDefs(text);
      if (defs) defsChanged = true;
      return { text, defs, raw: null, inLinkIn: false, inLinkOut: false, open: false, clean: null, cleanAtStart: null, labels: null };
    });
    this.blocks = this.blocks.slice(0, keep).concat(fresh);
    this.starts = this.starts.slice(0, keep).concat(split.starts);
    this.settled = keep + split.starts.indexOf(split.settled);
    this.source = source;
    if (defsChanged) this.relink();
  }

  /**
   * Renders the blocks not rendered yet until `deadline` (a performance.now()
   * time; all of them without one), at least one. A text shown for the first
   * time is rendered from its end backwards (the chat shows its end); once
   * its start is shown, the blocks after it follow in order (a streamed
   * answer's new blocks). True when blocks are left.
   */
  render(deadline = Infinity): boolean {
    const n = this.blocks.length;
    const forward = n > 0 && this.blocks[0].raw !== null;
    const batch: number[] = [];
    for (let k = 0; k < n; k++) {
      const i = forward ? k : n - 1 - k;
      if (this.blocks[i].raw !== null) continue;
      if (this.renderBlock(i)) batch.push(i);
      if (batch.length >= BATCH) this.sanitizeAll(batch.splice(0));
      if (performance.now() + batch.length * this.sanitizeMs > deadline) break;
    }
    this.sanitizeAll(batch);
    // A raw link left open reaches into the blocks after it: those rendered
    // before it was known are rendered again.
    for (let k = 1; k < n; k++) {
      const before = this.blocks[k - 1];
      const b = this.blocks[k];
      if (before.raw !== null && b.raw !== null && b.inLinkIn !== before.inLinkOut && this.renderBlock(k)) this.sanitizeAll([k]);
    }
    return this.blocks.some((b) => b.raw === null);
  }

  /**
   * The rendered blocks' HTML, sanitised: those up to the first one not
   * rendered yet, or, while the start is not rendered, those after the last
   * one not rendered.
   */
  view(): MarkdownView {
    const n = this.blocks.length;
    let first = 0;
    let last = n;
    if (n > 0 && this.blocks[0].raw !== null) {
      last = this.blocks.findIndex((b) => b.raw === null);
      if (last < 0) last = n;
    } else {
      first = n;
      while (first > 0 && this.blocks[first - 1].raw !== null) first--;
    }
    const groups: string[] = [];
    const shared = new Map<string, string>();
    for (let i = first; i < last; i++) {
      const b = this.blocks[i];
      if (!b.open) {
        groups.push(i === 0 ? (b.cleanAtStart ??= sanitize(b.raw as string)) : (b.clean ??= sanitize(b.raw as string, true)));
        continue;
      }
      // Blocks up to the one that closes what this one left open.
      const atStart = i === 0;
      const stack: string[] = [];
      let raw = '';
      let nested = true;
      for (; i < last; i++) {
        const part = this.blocks[i].raw as string;
        raw += part;
        if (nested && this.blocks[i].text.includes('<')) nested = nestTags(part, stack);
        if (nested && stack.length === 0) break;
      }
      const key = (atStart ? '0' : '1') + raw;
      const clean = this.shared.get(key) ?? sanitize(raw, !atStart);
      shared.set(key, clean);
      groups.push(clean);
    }
    this.shared = shared;
    return { groups, pending: first > 0 ? 'start' : last < n ? 'end' : null };
  }

  /** Renders block `i`; true when it can be sanitised by itself (it leaves no element open). */
  private renderBlock(i: number): boolean {
    const b = this.blocks[i];
    const inLink = i > 0 && this.blocks[i - 1].inLinkOut;
    try {
      const lexed = lexBlock(b.text, this.links, inLink);
      b.raw = marked.parser(lexed.tokens) as string;
      b.inLinkOut = lexed.inLinkOut;
    } catch (e) {
      console.warn('Markdown-Darstellung fehlgeschlagen:', e);
      b.raw = `<p>${escapeHtml(b.text)}</p>\n`;
      b.inLinkOut = inLink;
    }
    b.inLinkIn = inLink;
    b.clean = b.cleanAtStart = null;
    const stack: string[] = [];
    b.open = b.text.includes('<') && !(nestTags(b.raw, stack) && stack.length === 0);
    return !b.open;
  }

  /**
   * Sanitises the blocks (rendered, none of them open), within the time given
   * to rendering. Those whose text holds no "<" (all their HTML is marked's
   * own, whole elements, which read the same at a document's start as after
   * other content: the first block too) go through the sanitiser together,
   * cut apart again at a mark between them: one call of it costs as much as
   * sanitising many short blocks, and most blocks are short.
   */
  private sanitizeAll(list: number[]): void {
    const plain: number[] = [];
    for (const i of list) {
      const b = this.blocks[i];
      if (!b.text.includes('<')) plain.push(i);
      else if (i === 0) b.cleanAtStart = sanitize(b.raw as string);
      else b.clean = sanitize(b.raw as string, true);
    }
    if (!plain.length) return;
    const begun = performance.now();
    const parts = plain.length > 1 ? sanitize(plain.map((i) => this.blocks[i].raw).join(CUT), true).split(CUT) : [];
    plain.forEach((i, k) => {
      const b = this.blocks[i];
      const clean = parts.length === plain.length ? parts[k] : sanitize(b.raw as string, true);
      if (i === 0) b.cleanAtStart = clean;
      else b.clean = clean;
    });
    this.sanitizeMs = (this.sanitizeMs + (performance.now() - begun) / plain.length) / 2;
  }

  /** The whole text's definitions again (the first of a label counts); blocks that may refer to a changed one are rendered again. */
  private relink(): void {
    const links: Links = Object.create(null);
    for (const b of this.blocks) {
      if (!b.defs) continue;
      for (const tag in b.defs) if (!(tag in links)) links[tag] = b.defs[tag];
    }
    const changed: string[] = [];
    for (const tag in links) {
      const old = this.links[tag];
      if (!old || old.href !== links[tag].href || old.title !== links[tag].title) changed.push(tag);
    }
    for (const tag in this.links) if (!(tag in links)) changed.push(tag);
    this.links = links;
    if (!changed.length) return;
    for (const b of this.blocks) {
      if (b.raw === null || !b.text.includes('[')) continue;
      b.labels ??= labelForm(b.text);
      if (changed.some((tag) => (b.labels as string).includes(tag))) b.raw = null;
    }
  }

  /**
   * foldPreamble(text), looking only at what came since the last text: the
   * search for a preamble's start, then for its end, goes on where it
   * stopped, and a preamble found keeps its folded form.
   */
  private folded(text: string): string {
    if (!text.startsWith(this.text)) {
      this.plainTo = 0;
      this.thinkTo = 0;
      this.preamble = null;
    }
    this.text = text;
    if (text.includes('thinking-', Math.max(0, this.thinkTo - 8))) return foldPreamble(text);
    this.thinkTo = text.length;
    if (!this.preamble) {
      let at = this.plainTo;
      for (;;) {
        const nl = text.indexOf('\n', at);
        if (PREAMBLE_START.test(text.slice(at, nl < 0 ? text.length : nl))) break;
        // The last line may still grow into a preamble's start: it is looked at again.
        if (nl < 0) {
          this.plainTo = at;
          return text;
        }
        at = nl + 1;
      }
      this.preamble = { start: at, scan: -1, end: -1, lead: null, rest: 0 };
    }
    const p = this.preamble;
    if (p.end < 0) {
      // Its end: a blank line after its first, followed by a line that starts the answer.
      let at = p.scan;
      if (at < 0) {
        const nl = text.indexOf('\n', p.start);
        if (nl < 0) return text;
        at = nl + 1;
      }
      for (;;) {
        const nl = text.indexOf('\n', at);
        if (nl < 0) break;
        const nl2 = text.indexOf('\n', nl + 1);
        if (text.slice(at, nl).trim() === '' && PREAMBLE_END.test(text.slice(nl + 1, nl2 < 0 ? text.length : nl2))) {
          p.end = at;
          break;
        }
        // The line after it may still grow into an answer's start: this one is looked at again.
        if (nl2 < 0) break;
        at = nl + 1;
      }
      p.scan = at;
      if (p.end < 0) return text;
      const preamble = text.slice(p.start, p.end - 1).trim();
      if (preamble.split('\n').length > 5)
        p.lead = `<div class="thinking-inline"><span class="thinking-label">💭</span>${escapeHtml(preamble)}</div>\n\n`;
      p.rest = text.indexOf('\n', p.end) + 1;
    }
    return p.lead === null ? text : p.lead + text.slice(p.rest).trim();
  }
}

/** A text part as safe HTML, the way the chat shows it. */
export function renderMarkdown(text: string): string {
  const blocks = new MarkdownBlocks();
  blocks.update(text);
  blocks.render();
  return blocks.view().groups.join('');
}
