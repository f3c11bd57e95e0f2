// Texts of the session list.

const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;

/** How long ago, by the page's clock; a time in the future counts as just now. */
export function relativeTime(timestamp: string, now: number = Date.now()): string {
  const then = new Date(timestamp);
  const diff = now - then.getTime();
  if (Number.isNaN(diff)) return '';
  if (diff < MINUTE) return 'gerade eben';
  if (diff < HOUR) return `vor ${Math.floor(diff / MINUTE)} Min`;
  if (diff < DAY) return `vor ${Math.floor(diff / HOUR)} Std`;
  if (diff < 2 * DAY) return 'gestern';
  // "31.12.", as the German date format gives it: written out, since the
  // first date formatted through the locale functions brings the web view's
  // date formatting code and its locale data into memory (1.3 MB of the web
  // process with a session list of older sessions, and half a MB of heap).
  return `${two(then.getDate())}.${two(then.getMonth() + 1)}.`;
}

/** A number of a date or a clock time in two digits: 7 → "07". */
export const two = (n: number): string => String(n).padStart(2, '0');

/** A session's cost in the list: nothing for 0, cents below one cent, else "1,50$". */
export function formatCost(usd: number): string {
  if (!usd) return '';
  if (usd < 0.01) return `${(usd * 100).toFixed(1)}¢`;
  return `${usd.toFixed(2).replace('.', ',')}$`;
}

/** "/a/b/c" → ".../c"; paths of up to two levels stay whole. */
export function shortPath(path: string | null | undefined): string {
  if (!path) return '';
  const parts = path.split('/');
  return parts.length > 3 ? `.../${parts[parts.length - 1]}` : path;
}

/** The title of a session started without one: "Session 1.3.2025". */
export function defaultSessionTitle(now: Date = new Date()): string {
  return `Session ${now.getDate()}.${now.getMonth() + 1}.${now.getFullYear()}`;
}

/** The last segment of a picked directory, trailing slashes removed. */
export function folderName(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1);
}

/** Why a folder cannot be a project (a .git folder or one inside it, as the host refuses it); null when it can. */
export function projectDirProblem(path: string): string | null {
  if (!path.split('/').includes('.git')) return null;
  return `Kein Projektordner: ${path} ist ein .git-Ordner oder liegt in einem. Bitte den Ordner des Projekts selbst wählen.`;
}
