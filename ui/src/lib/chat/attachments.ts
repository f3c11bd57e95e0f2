// Pictures waiting in the composer for the next message the user sends (a
// screenshot from the programs view). They go to the agent with that message
// and are stored with it; the host takes at most five per message, each as a
// data URL of a PNG, JPEG, GIF or WebP picture of at most 5 MiB of Base64.
import { get, writable } from 'svelte/store';
import { uuid } from '$lib/util';

export const MAX_IMAGES = 5;
export const MAX_IMAGE_BASE64 = 5 * 1024 * 1024;

export interface Attachment {
  id: string;
  url: string;
}

/** The pictures attached to the next message, in the order they came. */
export const composerImages = writable<Attachment[]>([]);
/** Why the last picture was not attached (or the message not sent); empty when all is well. */
export const attachNotice = writable('');

const DATA_URL = /^data:image\/(?:png|jpeg|gif|webp);base64,[A-Za-z0-9+/]+={0,2}$/i;

export const NOT_AN_IMAGE = 'Der Screenshot kann nicht angehängt werden: er ist kein Bild (PNG, JPEG, GIF oder WebP).';
export const ALREADY_ATTACHED = 'Dieser Screenshot ist schon an die nächste Nachricht angehängt.';
export const TOO_MANY = `Höchstens ${MAX_IMAGES} Bilder pro Nachricht: der Screenshot wurde nicht angehängt. Entferne erst ein Bild oder sende die Nachricht.`;

function mib(bytes: number): string {
  return (bytes / (1024 * 1024)).toFixed(1).replace('.', ',');
}

/** Why `url` cannot join the pictures `have`, or null when it can. */
export function attachProblem(url: unknown, have: readonly Attachment[]): string | null {
  if (typeof url !== 'string' || !DATA_URL.test(url)) return NOT_AN_IMAGE;
  const data = url.length - url.indexOf(',') - 1;
  if (data % 4 !== 0) return NOT_AN_IMAGE;
  if (data > MAX_IMAGE_BASE64) {
    return `Der Screenshot ist zu groß zum Anhängen (etwa ${mib((data / 4) * 3)} MiB, höchstens 3,75 MiB pro Bild).`;
  }
  if (have.some((a) => a.url === url)) return ALREADY_ATTACHED;
  if (have.length >= MAX_IMAGES) return TOO_MANY;
  return null;
}

/** Attaches a picture to the next message; answers whether it was taken (else the notice says why). */
export function attachImage(url: unknown): boolean {
  const problem = attachProblem(url, get(composerImages));
  attachNotice.set(problem ?? '');
  if (problem) return false;
  composerImages.update((l) => [...l, { id: uuid(), url: url as string }]);
  return true;
}

export function removeImage(id: string): void {
  composerImages.update((l) => l.filter((a) => a.id !== id));
  attachNotice.set('');
}

/** The pictures for the message being sent; the composer is empty of them afterwards. */
export function takeImages(): Attachment[] {
  const taken = get(composerImages);
  composerImages.set([]);
  attachNotice.set('');
  return taken;
}

/** Puts the pictures of a message that was not sent back, before those attached meanwhile. */
export function restoreImages(back: readonly Attachment[]): void {
  if (!back.length) return;
  composerImages.update((now) => [...back, ...now.filter((a) => !back.some((b) => b.url === a.url))]);
}

/** Why the pictures in the composer cannot go with a message, or null. */
export function sendProblem(have: readonly Attachment[]): string | null {
  return have.length > MAX_IMAGES
    ? `Höchstens ${MAX_IMAGES} Bilder pro Nachricht, angehängt sind ${have.length}. Bitte entferne ${have.length - MAX_IMAGES}.`
    : null;
}
