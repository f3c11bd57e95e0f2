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
marked.use({
  renderer: {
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

let hooked = false;
function purifier(): typeof DOMPurify {
  if (!hooked) {
    hooked = true;
    DOMPurify.addHook('uponSanitizeAttribute', (_node, data) => {
      if (data.attrName === 'data-lang') data.forceKeepAttr = true;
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
  try {
    return sanitize(marked.parse(foldPreamble(text)) as string);
  } catch (e) {
    console.warn('Markdown-Darstellung fehlgeschlagen:', e);
    return `<p>${escapeHtml(text)}</p>`;
  }
}

/**
 * Where a growing text may be split so that the part before renders the same
 * on its own: after the last blank line that lies outside a code fence. 0 when none.
 */
export function stableCut(text: string): number {
  const cut = text.lastIndexOf('\n\n');
  if (cut <= 0) return 0;
  const head = text.slice(0, cut);
  const fences = head.match(/^ {0,3}(```|~~~)/gm)?.length ?? 0;
  return fences % 2 === 0 ? cut + 2 : 0;
}

/**
 * Renders a text that grows at its end (a streamed answer): the stable part is
 * rendered once and kept in the cache, only the tail is rendered again.
 */
export function renderGrowing(text: string, cache: { text: string; html: string }): string {
  const cut = stableCut(text);
  if (cut === 0 || foldPreamble(text) !== text) return renderMarkdown(text);
  const head = text.slice(0, cut);
  if (head !== cache.text) {
    cache.text = head;
    cache.html = renderMarkdown(head);
  }
  return cache.html + renderMarkdown(text.slice(cut));
}
