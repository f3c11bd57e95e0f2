// Agent text to safe HTML: the reasoning preamble folds into a 💭 block, Markdown
// goes through marked, and everything passes the sanitiser before the page sees it.
import { Marked } from 'marked';
import DOMPurify from 'dompurify';

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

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

const marked = new Marked({ gfm: true, breaks: true, async: false });

// A setext heading's underline (a line of "=" or "-" right below its text),
// and the blank line that ends a block, as marked's rule reads them.
const UNDERLINE = /\n {0,3}(?:=+|-+)[ \t]*(?:\n|$)/;
const BLANK_LINE = /\n[ \t]*\n/;

/**
 * Whether a setext heading may start `src`: only when its first block (up to
 * the first blank line) has an underline line. marked's own rule for such a
 * heading takes time that grows faster than the line is long in the web
 * view's engine (tens of ms for one long line of a streamed paragraph, tried
 * again for every block); this check finds the common case, no heading, in
 * one cheap pass, and leaves every other case to marked's rule.
 */
export function mayBeSetextHeading(src: string): boolean {
  const blank = BLANK_LINE.exec(src);
  return UNDERLINE.test(blank ? src.slice(0, blank.index + 1) : src);
}

marked.use({
  tokenizer: {
    // false: marked's own rule decides; undefined: no heading here.
    lheading: (src: string) => (mayBeSetextHeading(src) ? false : undefined)
  },
  renderer: {
    // A task item carries its state as a class, so the done ones can be set apart.
    listitem(item) {
      const body = this.parser.parse(item.tokens);
      if (!item.task) return `<li>${body}</li>\n`;
      return `<li class="task-item${item.checked ? ' done' : ''}">${body}</li>\n`;
    },
    code({ text, lang }) {
      const language = (lang ?? '').trim().split(/\s+/)[0] ?? '';
      const attr = escapeHtml(language).replace(/"/g, '&quot;');
      return `<div class="code-block-wrapper" data-lang="${attr}"><pre><code class="language-${attr}">${escapeHtml(text)}</code></pre></div>\n`;
    }
  }
});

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

let hooked = false;
function purifier(): typeof DOMPurify {
  if (!hooked) {
    hooked = true;
    DOMPurify.addHook('uponSanitizeAttribute', (_node, data) => {
      if (data.attrName === 'data-lang') data.forceKeepAttr = true;
      else if (Object.hasOwn(PLAIN_VALUES, data.attrName) && PLAIN_VALUES[data.attrName].test(data.attrValue))
        data.forceKeepAttr = true;
    });
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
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
  }
  return DOMPurify;
}

/** HTML that is safe to insert: script, handlers, script URLs and remote images are gone. */
export function sanitize(html: string): string {
  return purifier().sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR: [...ALLOWED_ATTR, 'target', 'rel'],
    ALLOW_DATA_ATTR: false,
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|data:image\/|#)/i
  }) as string;
}

/** A text part as HTML; plain escaped text when rendering fails. */
export function renderMarkdown(text: string): string {
  return renderFolded(foldPreamble(text), text);
}

/** Text whose preamble is folded already as HTML; `text` escaped when rendering fails. */
function renderFolded(folded: string, text = folded): string {
  try {
    return sanitize(marked.parse(folded) as string);
  } catch (e) {
    console.warn('Markdown-Darstellung fehlgeschlagen:', e);
    return `<p>${escapeHtml(text)}</p>`;
  }
}

/** What changed in a growing text's HTML since the last update. */
export interface GrowingUpdate {
  /** The blocks shown so far no longer hold: everything is given again. */
  reset: boolean;
  /** The HTML of the blocks finished since the last update, in order. */
  closed: string[];
  /** The HTML of the text after the last finished block. */
  open: string;
}

type Token = ReturnType<typeof marked.lexer>[number];

const THINKING_DIV = '<div class="thinking-inline">';

/**
 * Renders a text that grows at its end (a streamed answer) the way
 * renderMarkdown renders it whole, one block at a time: a block that has
 * ended keeps its HTML, only the text after the last ended block is rendered
 * again. A block has ended where marked starts a new top-level block after a
 * blank line (after a list, once that block's first line is complete: until
 * then the line may still turn out to be an item of the list). Raw HTML stops
 * the cutting (an open tag reaches into the blocks after it); a link
 * definition renders the whole text again each time (it changes links before
 * it).
 */
export class GrowingMarkdown {
  private text = '';
  private plainTo = 0;
  private source = '';
  private openStart = 0;
  private cuts = true;
  private whole = false;

  update(text: string): GrowingUpdate {
    const source = this.folded(text);
    const reset = !source.startsWith(this.source);
    if (reset) {
      this.openStart = 0;
      this.cuts = true;
      this.whole = false;
    }
    this.source = source;
    const closed: string[] = [];
    if (this.whole) return { reset: true, closed, open: renderFolded(source) };
    let open = source.slice(this.openStart);
    if (!this.cuts) return { reset, closed, open: renderFolded(open) };
    let tokens: Token[];
    try {
      tokens = marked.lexer(open);
    } catch {
      this.whole = true;
      return { reset: true, closed, open: renderFolded(source) };
    }
    const seen = this.rawParts(tokens);
    if (seen.definition) {
      this.whole = true;
      return { reset: true, closed, open: renderFolded(source) };
    }
    if (seen.html) this.cuts = false;
    const cut = this.cuts ? lastCut(open, tokens) : 0;
    if (cut > 0) {
      closed.push(renderFolded(open.slice(0, cut)));
      this.openStart += cut;
      open = open.slice(cut);
      return { reset, closed, open: renderFolded(open) };
    }
    try {
      return { reset, closed, open: sanitize(marked.parser(tokens)) };
    } catch {
      return { reset, closed, open: renderFolded(open) };
    }
  }

  /**
   * foldPreamble(text), looking only at what came since the last text: a text
   * without a line that may start a preamble and without a thinking block
   * stays as it is.
   */
  private folded(text: string): string {
    if (!text.startsWith(this.text)) this.plainTo = 0;
    this.text = text;
    if (text.includes('thinking-', Math.max(0, this.plainTo - 8))) return foldPreamble(text);
    let at = this.plainTo;
    for (;;) {
      const nl = text.indexOf('\n', at);
      if (PREAMBLE_START.test(text.slice(at, nl < 0 ? text.length : nl))) return foldPreamble(text);
      if (nl < 0) break;
      at = nl + 1;
    }
    // The last line may still grow into a preamble's start: it is looked at again.
    this.plainTo = at;
    return text;
  }

  /** Whether the tokens hold raw HTML (the folded preamble's own block aside) or a link definition. */
  private rawParts(tokens: Token[]): { html: boolean; definition: boolean } {
    const seen = { html: false, definition: false };
    marked.walkTokens(tokens, (t) => {
      if (t.type === 'def') seen.definition = true;
      else if (t.type === 'html' && !(this.openStart === 0 && t === tokens[0] && ownThinkingBlock(t.raw))) seen.html = true;
    });
    return seen;
  }
}

/** The folded preamble's block as foldPreamble writes it, closed within the block. */
function ownThinkingBlock(raw: string): boolean {
  return raw.startsWith(THINKING_DIV) && raw.trimEnd().endsWith('</div>');
}

/** The offset in `text` of the last top-level block that starts a new block for good; 0 when none. */
function lastCut(text: string, tokens: Token[]): number {
  let at = 0;
  let cut = 0;
  let gap = '';
  let before = '';
  for (const t of tokens) {
    if (t.type === 'space') {
      gap += t.raw;
    } else {
      // Only after a blank line (a block that follows at once may still be
      // read as part of the one before), and after a list only once the new
      // block's first line is complete (it may still become an item of the
      // list or a line of its last item).
      if (at > 0 && /\n[ \t]*\n/.test(gap) && (before !== 'list' || text.indexOf('\n', at) >= 0)) cut = at;
      gap = t.raw.slice(t.raw.trimEnd().length);
      before = t.type;
    }
    at += t.raw.length;
  }
  return cut;
}
