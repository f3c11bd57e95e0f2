// Turns a finished answer that reads like a plan into slides for the
// presentation window ("Schulungsmodus").
import { invoke } from './host';

export type PlanSlide =
  | { type: 'text'; title: string; content: string }
  | { type: 'mermaid'; title: string; content: string }
  | { type: 'code'; title: string; content: string; language: string };

// Heading marks are followed by white space on the same line.
const H1 = /^#[^\S\n]/;
const H2 = /^##[^\S\n]/;
const NUMBERED = /^\d+\.[^\S\n]/;
const PLAN_WORD =
  /(?<![\p{L}\p{N}_])(plan|phase|schritt|implementierung|architektur|zusammenfassung|dateien|reihenfolge|verifizierung)(?![\p{L}\p{N}_])/iu;
// A fence opens with ``` + optional word + newline and ends at the next ```.
const FENCE = /```(\w*)\n([\s\S]*?)```/g;

const lines = (text: string) => text.split('\n');
const afterMarks = (line: string) => line.replace(/^#+\s+/, '').trim();

export function isPlan(text: string | null | undefined): boolean {
  if (!text || text.length < 200) return false;
  if (text.toLowerCase().includes('```mermaid')) return true;
  const all = lines(text);
  const h2 = all.filter((l) => H2.test(l)).length;
  const numbered = all.filter((l) => NUMBERED.test(l)).length;
  return (h2 >= 3 && PLAN_WORD.test(text)) || (numbered >= 4 && h2 >= 2);
}

// Where the lines that open a section begin.
const H2_LINE = /^##[^\S\n]/gm;

/** The sections of a plan, each from its heading line to the next one, found as they are asked for. */
function* sections(text: string): Generator<string> {
  const at = new RegExp(H2_LINE);
  let start = at.exec(text)?.index;
  while (start !== undefined) {
    const next = at.exec(text)?.index;
    yield text.slice(start, next);
    start = next;
  }
}

export function planOverview(text: string): string {
  const first = new RegExp(H2_LINE).exec(text)?.index;
  const intro = lines(first === undefined ? text : text.slice(0, first));
  // The text before the first section ends in the newline before its heading.
  if (first !== undefined) intro.pop();
  const h1 = intro.findIndex((l) => H1.test(l));
  if (h1 >= 0) intro.splice(h1, 1);
  let overview = intro.join('\n').trim();
  if (overview.length < 20) {
    // The headings numbered, as far as the overview's length shows them.
    const headings: string[] = [];
    let length = -1;
    for (const piece of sections(text)) {
      const end = piece.indexOf('\n');
      const item = `${headings.length + 1}. ${afterMarks(end < 0 ? piece : piece.slice(0, end))}`;
      headings.push(item);
      length += item.length + 1;
      if (length > 500) break;
    }
    overview = headings.join('\n');
  }
  if (overview.length > 500) overview = overview.slice(0, 497) + '...';
  return overview || 'Plan wird im Detail auf den folgenden Slides angezeigt.';
}

export function toPlainText(text: string): string {
  return text
    .replace(/\*\*([^\n]*?)\*\*/g, '$1')
    .replace(/\*([^\n]*?)\*/g, '$1')
    .replace(/`([^\n]*?)`/g, '$1')
    .replace(/^[-*][^\S\n]/gm, '• ')
    .replace(/^\|(?:[|:\-\t ]*\|)?$/gm, '')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

/**
 * The slides of a plan, one by one, each made when it is asked for: a long
 * plan has thousands of sections, and making them all at once held up the
 * page at the end of the answer.
 */
export function* planSlides(text: string): Generator<PlanSlide> {
  const h1 = /^#[^\S\n][^\n]*/m.exec(text)?.[0];
  const title = h1 ? afterMarks(h1) : 'Plan';
  yield { type: 'text', title: '📋 ' + title, content: planOverview(text) };
  let made = 1;

  for (const piece of sections(text)) {
    const nl = piece.indexOf('\n');
    const heading = afterMarks(nl < 0 ? piece : piece.slice(0, nl));
    const body = (nl < 0 ? '' : piece.slice(nl + 1)).trim();
    if (!body) continue;
    const fences = [...body.matchAll(FENCE)].map((m) => ({ word: m[1], code: m[2] }));
    for (const f of fences) {
      if (f.word === 'mermaid') {
        made++;
        yield { type: 'mermaid', title: heading, content: f.code.trim() };
      }
    }
    for (const f of fences) {
      if (f.word && !f.word.startsWith('mermaid')) {
        made++;
        yield { type: 'code', title: heading, content: f.code.trim(), language: f.word };
      }
    }
    const prose = body.replace(FENCE, (whole, word: string) => (word ? '' : whole)).trim();
    if (prose.length > 30) {
      made++;
      yield { type: 'text', title: heading, content: toPlainText(prose) };
    }
  }

  if (made === 1) yield { type: 'text', title, content: toPlainText(text.slice(0, 2000)) };
}

export function buildPlanSlides(text: string): PlanSlide[] {
  return [...planSlides(text)];
}

/** Sends the slides of a plan to the presentation window; true when sent. Never throws. */
export async function presentPlan(text: string): Promise<boolean> {
  if (!isPlan(text)) return false;
  try {
    await invoke('presentation_clear');
    let sent = 0;
    for (const slide of planSlides(text)) {
      await invoke('presentation_send_slide', { slide });
      sent++;
    }
    console.log(`📊 Plan erkannt → ${sent} Slides ans Präsentationsfenster gesendet`);
    return true;
  } catch (e) {
    console.warn('Präsentationsfenster konnte nicht erreicht werden:', e);
    return false;
  }
}
