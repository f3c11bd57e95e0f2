// Files dropped on the chat: the composer text they become, which of the
// composer's text came from a drop, and the joiner that keeps the agent
// program from reading a file a dropped "@" names.
import type { Writable } from 'svelte/store';

export const MAX_DROP_BYTES = 500000;

/**
 * Put after an "@" the user did not type: the agent program reads the files
 * its prompt names with "@path" on its own, and with the joiner the "@" names
 * no file any more. The joiner is invisible, the text reads the same.
 */
export const MENTION_BREAK = '\u2060';

/** `text[from, to)` with a joiner after each of its "@" that `typed` says the user did not type. */
export function breakUntypedAts(text: string, from: number, to: number, typed: (from: number, to: number) => boolean): string {
  let out = '';
  let pos = from;
  for (let at = text.indexOf('@', from); at >= 0 && at < to; at = text.indexOf('@', at + 1)) {
    if (typed(at, at + 1)) continue;
    out += text.slice(pos, at + 1) + MENTION_BREAK;
    pos = at + 1;
  }
  return out + text.slice(pos, to);
}

/** The composer's text with one flag per UTF-16 unit: 1 where the text came from a dropped file. */
export interface Origins {
  text: string;
  dropped: Uint8Array;
}

/**
 * The flags after the text changed from `before` to `after` by typing: the
 * changed middle counts as typed, the unchanged start and end keep theirs, and
 * so does the old middle when it stands unchanged in the new one (text typed
 * on both sides of it at once).
 */
export function spliceOrigins(before: string, dropped: Uint8Array, after: string): Uint8Array {
  const max = Math.min(before.length, after.length);
  let head = 0;
  while (head < max && before.charCodeAt(head) === after.charCodeAt(head)) head++;
  let tail = 0;
  while (tail < max - head && before.charCodeAt(before.length - 1 - tail) === after.charCodeAt(after.length - 1 - tail)) tail++;
  const out = new Uint8Array(after.length);
  out.set(dropped.subarray(0, head), 0);
  out.set(dropped.subarray(before.length - tail, before.length), after.length - tail);
  const removed = before.slice(head, before.length - tail);
  const at = removed ? after.slice(head, after.length - tail).indexOf(removed) : -1;
  if (at >= 0) out.set(dropped.subarray(head, head + removed.length), head + at);
  return out;
}

/** Whether every unit of a range was typed (or picked), none of it dropped. */
export function typedRange(dropped: Uint8Array, from: number, to: number): boolean {
  return !dropped.subarray(from, to).some((f) => f !== 0);
}

/**
 * Follows the composer's text and remembers which of it came from a dropped
 * file; every other change (typing, pasting, a picked mention, a quick action)
 * counts as typed.
 */
export function trackOrigins(input: Writable<string>) {
  let text = '';
  let dropped: Uint8Array = new Uint8Array(0);
  let coming: Origins | null = null;
  const stop = input.subscribe((value) => {
    const v = value ?? '';
    dropped = coming && coming.text === v ? coming.dropped : spliceOrigins(text, dropped, v);
    coming = null;
    text = v;
  });
  function put(next: Origins) {
    coming = next;
    input.set(next.text);
    // An unchanged text is not passed on: take the flags here.
    if (coming) {
      dropped = next.dropped;
      text = next.text;
      coming = null;
    }
  }
  return {
    /** Puts a drop's text into the composer (it replaces what was there). */
    drop(t: string): void {
      put({ text: t, dropped: new Uint8Array(t.length).fill(1) });
    },
    snapshot(): Origins {
      return { text, dropped: dropped.slice() };
    },
    /** Puts text back with its flags, before anything typed meanwhile. */
    restore(back: Origins): void {
      if (!text) return put(back);
      const merged = new Uint8Array(back.text.length + 1 + text.length);
      merged.set(back.dropped, 0);
      merged.set(dropped, back.text.length + 1);
      put({ text: `${back.text}\n${text}`, dropped: merged });
    },
    stop
  };
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

const FENCE: Record<string, string> = {
  ts: 'typescript', js: 'javascript', py: 'python', rs: 'rust', svelte: 'svelte', html: 'html', css: 'css',
  json: 'json', yaml: 'yaml', yml: 'yaml', toml: 'toml', md: 'markdown', sh: 'bash', sql: 'sql', php: 'php',
  nix: 'nix', xml: 'xml', vue: 'vue', tsx: 'tsx', jsx: 'jsx', go: 'go', java: 'java'
};

export function fenceLanguage(name: string): string {
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
  return Object.prototype.hasOwnProperty.call(FENCE, ext) ? FENCE[ext] : ext;
}

export interface DroppedFile {
  name: string;
  size: number;
  type: string;
  text(): Promise<string>;
  dataUrl(): Promise<string>;
}

export async function dropSnippet(f: DroppedFile): Promise<string> {
  try {
    if (f.type.startsWith('image/')) {
      return `📎 **${f.name}** (${formatSize(f.size)}, ${f.type})\n\n![${f.name}](${await f.dataUrl()})`;
    }
    if (f.size > MAX_DROP_BYTES) {
      return `📎 **${f.name}** (${formatSize(f.size)}) — Datei zu groß für direkten Chat (max 500KB). Bitte über Dateipfad referenzieren.`;
    }
    return `📎 **${f.name}** (${formatSize(f.size)})\n\`\`\`${fenceLanguage(f.name)}\n${await f.text()}\n\`\`\``;
  } catch (e) {
    return `📎 **${f.name}** — Fehler beim Lesen: ${e instanceof Error ? e.message : String(e)}`;
  }
}

export function dropText(snippets: string[]): string {
  const what = snippets.length === 1 ? 'Datei' : `${snippets.length} Dateien`;
  return `Ich habe dir ${what} in den Chat gezogen. Analysiere bitte:\n\n${snippets.join('\n\n---\n\n')}`;
}

/** Reads a file as text or as a data URL. */
function readAs(file: File, how: 'text' | 'url'): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error ?? new Error('Lesefehler'));
    if (how === 'text') r.readAsText(file);
    else r.readAsDataURL(file);
  });
}

/** The composer text for dropped files, one snippet each in their order; null for none. */
export async function droppedText(files: readonly File[]): Promise<string | null> {
  if (!files.length) return null;
  const snippets: string[] = [];
  for (const f of files) {
    snippets.push(
      await dropSnippet({
        name: f.name,
        size: f.size,
        type: f.type,
        text: () => readAs(f, 'text'),
        dataUrl: () => readAs(f, 'url')
      })
    );
  }
  return dropText(snippets);
}

/** Whether a drag carries files (not text or a link). */
export const dragsFiles = (e: DragEvent): boolean => Array.from(e.dataTransfer?.types ?? []).includes('Files');
