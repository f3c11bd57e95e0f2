// Pure rules of the chat composer: session titles, mentions, dropped files,
// where the composer's text came from, token estimate and the clipboard notice.
import type { Writable } from 'svelte/store';
import type { Message } from '$lib/state/conversation.svelte';

export const TOKEN_WARNING = 40000;
export const KEEP_AFTER_COMPACT = 30;
export const MAX_DROP_BYTES = 500000;
export const CLIPBOARD_SHOWN = 200;

const two = (n: number) => String(n).padStart(2, '0');

/** "Session <date in German notation> <HH:MM>". */
export function autoSessionTitle(now = new Date()): string {
  return `Session ${now.toLocaleDateString('de-DE')} ${two(now.getHours())}:${two(now.getMinutes())}`;
}

export function clockTime(d: Date): string {
  return Number.isNaN(d.getTime()) ? '' : `${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** Characters / 4, rounded up per message, summed. */
export function estimateTokens(list: readonly Pick<Message, 'content'>[]): number {
  let sum = 0;
  for (const m of list) sum += Math.ceil((m.content ?? '').length / 4);
  return sum;
}

/** Query of a trailing mention ("Bitte @sr" → "sr"), or null. */
export function trailingMention(text: string): string | null {
  const m = /@([A-Za-z0-9_.\-/]+)$/.exec(text);
  return m ? m[1] : null;
}

/** Slash palette query: the text after a leading "/", or null. */
export function slashQuery(text: string): string | null {
  return text.startsWith('/') ? text.slice(1) : null;
}

/** The text up to its last "@", then "@", the path and a blank. */
export function insertMention(text: string, path: string): string {
  const at = text.lastIndexOf('@');
  return `${at >= 0 ? text.slice(0, at) : text}@${path} `;
}

export interface Mention {
  text: string;
  path: string;
  range: string | null;
  index: number;
}

export function findMentions(text: string): Mention[] {
  const out: Mention[] = [];
  for (const m of text.matchAll(/@([A-Za-z0-9_.\-/]+)(?:#(\d+(?:-\d+)?))?/g)) {
    out.push({ text: m[0], path: m[1], range: m[2] ?? null, index: m.index ?? 0 });
  }
  return out;
}

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/**
 * Put after an "@" the user did not type: the agent program reads the files
 * its prompt names with "@path" on its own, and with the joiner the "@" names
 * no file any more. The joiner is invisible, the text reads the same.
 */
export const MENTION_BREAK = '\u2060';

/** `text[from, to)` with a joiner after each of its "@" that `typed` says the user did not type. */
function untypedAtsBroken(text: string, from: number, to: number, typed: (from: number, to: number) => boolean): string {
  let out = '';
  let pos = from;
  for (let at = text.indexOf('@', from); at >= 0 && at < to; at = text.indexOf('@', at + 1)) {
    if (typed(at, at + 1)) continue;
    out += text.slice(pos, at + 1) + MENTION_BREAK;
    pos = at + 1;
  }
  return out + text.slice(pos, to);
}

/**
 * Replaces each mention, at its own place, by a fenced block of the file's text.
 * Text a replacement brings in is never searched again. Unreadable mentions stay,
 * and so do those `typed` (given the mention's range) says the user did not type;
 * every "@" the user did not type (a dropped file's) is followed by
 * MENTION_BREAK, so the agent program does not read that file either.
 */
export async function expandMentions(
  text: string,
  call: Invoke,
  typed: (from: number, to: number) => boolean = () => true
): Promise<string> {
  let out = '';
  let pos = 0;
  for (const m of findMentions(text)) {
    out += untypedAtsBroken(text, pos, m.index, typed);
    pos = m.index + m.text.length;
    if (!typed(m.index, pos)) {
      out += untypedAtsBroken(text, m.index, pos, typed);
      continue;
    }
    try {
      const file = m.path.startsWith('/') ? m.path : await call<string>('resolve_file_path', { relativePath: m.path });
      const content = await call<string>('read_file_content', { filePath: file, lineRange: m.range });
      const dot = m.path.lastIndexOf('.');
      const lang = dot >= 0 ? m.path.slice(dot + 1) : m.path;
      out += `\n\`\`\`${lang} (${m.path})\n${content}\n\`\`\`\n`;
    } catch (e) {
      console.debug('Erwähnung nicht aufgelöst:', m.text, e);
      out += m.text;
    }
  }
  return out + untypedAtsBroken(text, pos, text.length, typed);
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

export function clipboardNotice(p: { content?: unknown; content_type?: unknown; suggestion?: unknown }): string {
  const content = typeof p?.content === 'string' ? p.content : '';
  const shown = content.length > CLIPBOARD_SHOWN ? `${content.slice(0, CLIPBOARD_SHOWN)}...` : content;
  return `📋 Clipboard (${p?.content_type ?? ''}): ${p?.suggestion ?? ''}\n\`\`\`\n${shown}\n\`\`\``;
}

/** Estimated tokens after compaction, in thousands, rounded up. */
export function tokensAfterCompact(estimate: number, count: number): number {
  return count > 0 ? Math.ceil((estimate * KEEP_AFTER_COMPACT) / count / 1000) : 0;
}

export interface SlashCommand {
  name: string;
  description: string;
  category: string;
  source: string;
}

export interface FileMatch {
  name: string;
  path: string;
  full_path: string;
}
