// Pure rules of the chat composer: session titles, mentions, token estimate
// and the clipboard notice. What a dropped file brings is in drop.ts.
import type { Message } from '$lib/state/conversation.svelte';
import { two } from '$lib/state/sessionFormat';
import { breakUntypedAts } from './drop';

export const TOKEN_WARNING = 40000;
export const KEEP_AFTER_COMPACT = 30;
export const CLIPBOARD_SHOWN = 200;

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
 * Replaces each mention, at its own place, by a fenced block of the file's text.
 * Text a replacement brings in is never searched again. Unreadable mentions stay,
 * and so do those `typed` (given the mention's range) says the user did not type;
 * every "@" the user did not type (a dropped file's) is followed by
 * MENTION_BREAK (drop.ts), so the agent program does not read that file either.
 */
export async function expandMentions(
  text: string,
  call: Invoke,
  typed: (from: number, to: number) => boolean = () => true
): Promise<string> {
  let out = '';
  let pos = 0;
  for (const m of findMentions(text)) {
    out += breakUntypedAts(text, pos, m.index, typed);
    pos = m.index + m.text.length;
    if (!typed(m.index, pos)) {
      out += breakUntypedAts(text, m.index, pos, typed);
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
  return out + breakUntypedAts(text, pos, text.length, typed);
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
