// The presentation window's deck: what a slide is, the welcome slide and the
// five speed levels of the animations.

/** One slide as the host hands it over ("presentation-slide"). */
export interface Slide {
  type: string;
  content?: string;
  language?: string;
  title?: string;
  file_path?: string;
  before?: string;
  after?: string;
}

export interface SpeedLevel {
  stufe: number;
  label: string;
  /** Characters per second of a file edit; 0 shows the edit complete at once. */
  cps: number;
  /** Words per minute of a code slide. */
  wpm: number;
  beschreibung: string;
}

export const SPEEDS: readonly SpeedLevel[] = [
  { stufe: 1, label: 'Lehrer', cps: 10, wpm: 120, beschreibung: 'jedes Zeichen sichtbar' },
  { stufe: 2, label: 'Lesen', cps: 30, wpm: 240, beschreibung: 'normales Mitlesen' },
  { stufe: 3, label: 'Schnell', cps: 120, wpm: 800, beschreibung: 'wischt zuegig durch' },
  { stufe: 4, label: 'Profi', cps: 400, wpm: 2400, beschreibung: 'kaum noch zu folgen' },
  { stufe: 5, label: 'Data', cps: 0, wpm: 9999, beschreibung: 'Cursor-Sprung + Glow' }
];

export const START_LEVEL = 2;

export const WELCOME: Slide = {
  type: 'text',
  title: 'Willkommen',
  content: [
    '🎓 Schulungsmodus bereit.',
    '',
    'Claude schickt dir hier Mindmaps, Flowcharts und animierten Code.',
    'Auch Datei-Aenderungen werden hier in Echtzeit nachgespielt.'
  ].join('\n')
};

/** Milliseconds between two typed characters of a code slide (a word is five characters). */
export function codeInterval(wpm: number): number {
  return 60000 / (wpm * 5);
}

/** A host payload as a slide, or null when it is not one (no object or no text `type`). */
export function asSlide(payload: unknown): Slide | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.type !== 'string') return null;
  const slide: Slide = { type: p.type };
  for (const key of ['content', 'language', 'title', 'file_path', 'before', 'after'] as const) {
    if (typeof p[key] === 'string') slide[key] = p[key] as string;
  }
  return slide;
}
