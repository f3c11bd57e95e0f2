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

function sections(text: string): string[] {
  return text
    .split(/(?=^##[^\S\n])/m)
    .filter((piece) => piece.trim() !== '' && H2.test(piece));
}

export function planOverview(text: string): string {
  const all = lines(text);
  const firstH2 = all.findIndex((l) => H2.test(l));
  const intro = firstH2 < 0 ? all : all.slice(0, firstH2);
  const h1 = intro.findIndex((l) => H1.test(l));
  if (h1 >= 0) intro.splice(h1, 1);
  let overview = intro.join('\n').trim();
  if (overview.length < 20) {
    overview = all
      .filter((l) => H2.test(l))
      .map((l, i) => `${i + 1}. ${afterMarks(l)}`)
      .join('\n');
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

export function buildPlanSlides(text: string): PlanSlide[] {
  const h1 = lines(text).find((l) => H1.test(l));
  const title = h1 ? afterMarks(h1) : 'Plan';
  const slides: PlanSlide[] = [{ type: 'text', title: '📋 ' + title, content: planOverview(text) }];

  for (const piece of sections(text)) {
    const nl = piece.indexOf('\n');
    const heading = afterMarks(nl < 0 ? piece : piece.slice(0, nl));
    const body = (nl < 0 ? '' : piece.slice(nl + 1)).trim();
    if (!body) continue;
    const fences = [...body.matchAll(FENCE)].map((m) => ({ word: m[1], code: m[2] }));
    for (const f of fences) {
      if (f.word === 'mermaid') slides.push({ type: 'mermaid', title: heading, content: f.code.trim() });
    }
    for (const f of fences) {
      if (f.word && !f.word.startsWith('mermaid')) {
        slides.push({ type: 'code', title: heading, content: f.code.trim(), language: f.word });
      }
    }
    const prose = body.replace(FENCE, (whole, word: string) => (word ? '' : whole)).trim();
    if (prose.length > 30) slides.push({ type: 'text', title: heading, content: toPlainText(prose) });
  }

  if (slides.length === 1) slides.push({ type: 'text', title, content: toPlainText(text.slice(0, 2000)) });
  return slides;
}

/** Sends the slides of a plan to the presentation window; true when sent. Never throws. */
export async function presentPlan(text: string): Promise<boolean> {
  if (!isPlan(text)) return false;
  const slides = buildPlanSlides(text);
  try {
    await invoke('presentation_clear');
    for (const slide of slides) await invoke('presentation_send_slide', { slide });
    console.log(`📊 Plan erkannt → ${slides.length} Slides ans Präsentationsfenster gesendet`);
    return true;
  } catch (e) {
    console.warn('Präsentationsfenster konnte nicht erreicht werden:', e);
    return false;
  }
}
