// The page's font lists without the families this machine has no font for.
//
// The web view looks a list's families up one by one, once for every size and
// weight the page uses, and each family it does not find costs as much as one
// it finds (the configuration's fallbacks are walked each time): on a machine
// with none of the named text fonts, most of the start's font work went into
// names that never match. A family without a font adds nothing to a list, so
// dropping it shows the same text. The program tells which names it lacks
// (missing_font_families, the web view's own lookup); the page asks once at
// its start and sets the shortened lists on the document root before the
// first page is drawn. A name it was not told about stays.
import { invoke } from '$lib/host';

// theme.css names the same lists (the page's default before this runs).
const EMOJI = "'Noto Color Emoji'";
export const THEME_FONTS: Readonly<Record<string, string>> = Object.freeze({
  '--font-sans': `'Inter', -apple-system, 'Segoe UI', 'Roboto', 'Noto Sans', system-ui, sans-serif, ${EMOJI}`,
  '--font-mono': `'JetBrains Mono', 'Hack', 'Fira Code', 'Consolas', monospace, ${EMOJI}`
});

// Each preset ends in the colour emoji font, behind its generic family as in the page's own
// font lists (theme.css, --font-emoji).
export const FONT_PRESETS: Readonly<Record<string, string>> = Object.freeze({
  system: 'system-ui, -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif, "Noto Color Emoji"',
  inter: '"Inter", system-ui, sans-serif, "Noto Color Emoji"',
  serif: 'Georgia, "Times New Roman", serif, "Noto Color Emoji"',
  mono: 'ui-monospace, SFMono-Regular, "JetBrains Mono", Menlo, Consolas, monospace, "Noto Color Emoji"'
});

// Names the web view resolves itself, never looked up as a family.
const GENERIC = new Set([
  'serif', 'sans-serif', 'monospace', 'cursive', 'fantasy', 'emoji', 'math', 'fangsong',
  'ui-serif', 'ui-sans-serif', 'ui-monospace', 'ui-rounded', 'inherit', 'initial', 'unset', 'revert'
]);
// A generic name the web view hands to the font configuration as it stands,
// like a family: its alias there names the desktop's interface fonts, and
// where none of them is installed the name finds no font and the next one in
// the list is looked up, for every size and weight the page uses. So it is
// asked and dropped like a family.
const LOOKED_UP = new Set(['system-ui']);

interface Entry {
  text: string;
  family: string | null; // null: a generic name, a CSS keyword or anything unreadable
}

function entries(list: string): Entry[] {
  const out: Entry[] = [];
  let i = 0;
  while (i < list.length) {
    let j = i;
    let quote = '';
    for (; j < list.length; j++) {
      const c = list[j];
      if (quote) {
        if (c === quote) quote = '';
      } else if (c === '"' || c === "'") quote = c;
      else if (c === ',') break;
    }
    const text = list.slice(i, j).trim();
    i = j + 1;
    if (!text) continue;
    const quoted = /^(['"])(.*)\1$/.exec(text);
    let family: string | null = null;
    if (quoted) family = quoted[2].trim() || null;
    else if (LOOKED_UP.has(text.toLowerCase())) family = text.toLowerCase();
    else if (!GENERIC.has(text.toLowerCase()) && !text.startsWith('-webkit-') && !/var\(|['"()]/.test(text))
      family = text.replace(/\s+/g, ' ');
    out.push({ text, family });
  }
  return out;
}

/** The family names a CSS font list names (and system-ui; not the generic names the web view resolves itself), in order. */
export function familiesOf(list: string): string[] {
  return entries(list).flatMap((e) => (e.family ? [e.family] : []));
}

let missing = new Set<string>();

/** The list without the families the program said it has no font for. */
export function withoutMissing(list: string): string {
  if (!missing.size) return list;
  const kept = entries(list).filter((e) => !e.family || !missing.has(e.family.toLowerCase()));
  // A list of nothing but missing names stays as it was: the web view falls back either way.
  return kept.length ? kept.map((e) => e.text).join(', ') : list;
}

/**
 * Asks the program which of the lists' families it lacks; once answered, the
 * theme's lists go on the document root without them. Never rejects: without
 * an answer every list stays whole.
 */
export async function learnMissingFonts(): Promise<void> {
  const lists = [...Object.values(THEME_FONTS), ...Object.values(FONT_PRESETS)];
  const families = [...new Set(lists.flatMap(familiesOf))];
  try {
    const answer = await invoke<string[]>('missing_font_families', { families });
    missing = new Set((Array.isArray(answer) ? answer : []).map((f) => String(f).toLowerCase()));
  } catch {
    return;
  }
  if (!missing.size || typeof document === 'undefined') return;
  const style = document.documentElement.style;
  for (const [name, list] of Object.entries(THEME_FONTS)) style.setProperty(name, withoutMissing(list));
}

let asked: Promise<void> | null = null;

/** The one question of the page's life (started by the entry, awaited before the first page). */
export function fontsLearned(): Promise<void> {
  return (asked ??= learnMissingFonts());
}
