// The marked instance for agent text: GitHub Markdown with line breaks, task
// items and code blocks as the chat shows them, and quick checks in front of
// the rules that are slow in the web view's engine.
import { Marked, type RendererObject, type Token, type TokensList } from 'marked';

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

export const marked = new Marked({ gfm: true, breaks: true, async: false });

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

/**
 * What must stand at the start of `src` for a rule to match at all. The web
 * view's engine runs some of marked's rules (those it cannot compile) in a
 * way that reads the whole rest of the text before they fail, at every block
 * and every inline token: quadratic in the text. Each of these checks looks
 * at a few characters (or one line) and lets the rule run only when it may
 * match; they are supersets of what the rules accept, so no token changes.
 */
export const MAY_START = {
  // Three of one of "-", "_", "*", spaces and tabs between them.
  hr: /^ {0,3}(?:-[ \t]*-[ \t]*-|_[ \t]*_[ \t]*_|\*[ \t]*\*[ \t]*\*)/,
  blockquote: /^ {0,3}>/,
  html: /^ {0,3}</,
  // The header line, then a delimiter row beginning with "|", ":" or "-".
  table: /^[^\n]*\n {0,3}[|:-]/,
  // mailto:/xmpp: addresses, a protocol or www. link, a bare e-mail address.
  url: /^(?:mailto:|xmpp:|(?:https?|ftp):\/\/|www\.|[A-Za-z0-9._+-]+@)/i
};

/** How the chat writes task items and code blocks. */
export const RENDERER: RendererObject = {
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
};

const guard = (rule: RegExp) => (src: string) => (rule.test(src) ? false : undefined);

// A link or image in its plain form: a label without brackets, backslashes,
// code or tags, an address without spaces, parentheses, angle brackets or
// backslashes, no title. marked's link rule takes a tenth of a millisecond
// for each such link in the web view's engine, however short it is.
const PLAIN_LINK = /^!?\[([^[\]\\`<\n]+)\]\(([^\s()<>\\]*)\)/;

type LinkToken = { type: 'link' | 'image'; raw: string; href: string; title: null; text: string; tokens: Token[] };

/**
 * The token marked's rule gives a plain link (its label's inline tokens are
 * lexed inside the link, and a label that holds a link makes no link, as in
 * marked); false for every other text, which marked's rule reads.
 */
function plainLink(this: { lexer: InstanceType<typeof marked.Lexer> }, src: string): LinkToken | false | undefined {
  const m = PLAIN_LINK.exec(src);
  if (!m) return false;
  const lexer = this.lexer;
  const image = m[0][0] === '!';
  const state = lexer.state;
  const outer = { inLink: state.inLink, linkEmitted: state.linkEmitted, inRawBlock: state.inRawBlock };
  state.inLink = true;
  state.linkEmitted = false;
  const tokens = lexer.inlineTokens(m[1]);
  const holdsLink = state.linkEmitted;
  state.linkEmitted = outer.linkEmitted;
  state.inLink = outer.inLink;
  if (!image) {
    if (holdsLink) {
      state.inRawBlock = outer.inRawBlock;
      return undefined;
    }
    state.linkEmitted = true;
  }
  return { type: image ? 'image' : 'link', raw: m[0], href: m[2], title: null, text: m[1], tokens };
}

marked.use({
  tokenizer: {
    // false: marked's own rule decides; undefined: no such token here.
    lheading: (src: string) => (mayBeSetextHeading(src) ? false : undefined),
    hr: guard(MAY_START.hr),
    blockquote: guard(MAY_START.blockquote),
    html: guard(MAY_START.html),
    table: guard(MAY_START.table),
    url: guard(MAY_START.url),
    link: plainLink
  },
  renderer: RENDERER
});

export type Links = TokensList['links'];

/** A block lexed alone: its tokens and the link definitions it holds. */
export interface LexedBlock {
  tokens: Token[];
  /** Whether the text after the block starts inside a raw link (an `<a>` left open). */
  inLinkOut: boolean;
}

/**
 * Lexes one top-level block as marked lexes it within the whole text:
 * references resolve against `links` (the whole text's definitions), and a
 * raw link left open before it (`inLink`) holds on into it.
 */
export function lexBlock(text: string, links: Links, inLink: boolean): LexedBlock {
  const lexer = new marked.Lexer(marked.defaults);
  lexer.blockTokens(text.replace(/\r\n|\r/g, '\n'), lexer.tokens);
  // The definitions of the whole text, this block's among them.
  lexer.tokens.links = links;
  lexer.state.inLink = inLink;
  for (const next of lexer.inlineQueue) {
    lexer.state.inRawBlock = false;
    lexer.inlineTokens(next.src, next.tokens);
  }
  lexer.inlineQueue = [];
  return { tokens: lexer.tokens, inLinkOut: lexer.state.inLink };
}

/** The definitions of a block, before its inline text is lexed (the whole text's table needs them first). */
export function blockDefs(text: string): Links | null {
  if (!text.includes(']:')) return null;
  const lexer = new marked.Lexer(marked.defaults);
  lexer.blockTokens(text.replace(/\r\n|\r/g, '\n'), lexer.tokens);
  const own = lexer.tokens.links;
  let defs: Links | null = null;
  for (const tag in own) (defs ??= Object.create(null) as Links)[tag] = own[tag];
  return defs;
}
