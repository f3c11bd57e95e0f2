// An answer's parts as the store keeps them beside its text: the text pieces
// and tool calls in their order (each call's result as its card shows it),
// the checkpoint ids of its file changes and whether it broke off. Built when
// an answer is saved, read back when a session is loaded; the text alone
// stays the row's content, for recall and the token estimate.
import { headLines, tailLines, toolKind } from '$lib/chat/tools';

/** A tool call as the chat shows it (conversation's MessageToolCall). */
export interface ShownCall {
  id: string;
  tool: string;
  input: unknown;
  /** "refused": the call never ran (blocked, denied or its wait cancelled); `result` says why. */
  status: 'running' | 'done' | 'error' | 'refused';
  startedAt: Date;
  completedAt?: Date;
  result?: string;
  /** Lines of the result its card would not show, left out when it was stored. */
  cutLines?: number;
  /** Why the wait for the user's decision ended without the call (a refusal, a cancelled wait). */
  note?: string;
}

export type ShownPart = { type: 'text'; content: string } | { type: 'tool'; call: ShownCall };

/** What of a message the stored parts carry. */
export interface WithParts {
  parts?: ShownPart[];
  checkpoints?: string[];
  brokenOff?: boolean;
}

export interface StoredCall {
  id: string;
  tool: string;
  input: unknown;
  status: ShownCall['status'];
  startedAt?: string;
  completedAt?: string;
  result?: string;
  cutLines?: number;
  note?: string;
}

export type StoredPart = { type: 'text'; content: string } | { type: 'tool'; call: StoredCall };

export interface StoredParts {
  parts: StoredPart[];
  checkpoints?: string[];
  brokenOff?: boolean;
}

/** The most the stored parts of one answer take as JSON (UTF-8 bytes). */
export const MAX_PARTS_BYTES = 1024 * 1024;
/** The most characters one tool result keeps. */
export const MAX_RESULT_CHARS = 20000;
/** Marks what was left out to keep an answer's stored parts small. */
export const CUT_MARK = '… gekürzt';

/**
 * The lines of a result a tool card shows: the first lines of a read and of
 * most tools, the last of a command; none of a finished edit (its card shows
 * the diff); all of a failed edit and of a refusal.
 */
export function cardResultLines(tool: string, status: ShownCall['status']): { end: 'head' | 'tail'; n: number } | null | 0 {
  if (status === 'refused') return null;
  const kind = toolKind(tool).kind;
  if (kind === 'edit') return status === 'error' ? null : 0;
  if (kind === 'read') return { end: 'head', n: 40 };
  if (kind === 'bash') return { end: 'tail', n: 50 };
  return { end: 'head', n: 30 };
}

function capChars(text: string): string {
  return text.length > MAX_RESULT_CHARS ? `${text.slice(0, MAX_RESULT_CHARS)}\n${CUT_MARK}` : text;
}

/** A call's result as its card shows it, with the number of lines left out. */
export function shownResult(call: Pick<ShownCall, 'tool' | 'status' | 'result'>): { result?: string; cutLines?: number } {
  const text = call.result ?? '';
  if (!text) return {};
  const lines = cardResultLines(call.tool, call.status);
  if (lines === 0) return {};
  if (lines === null) return { result: capChars(text) };
  if (lines.end === 'head') {
    const head = headLines(text, lines.n);
    return head.more ? { result: capChars(head.lines.join('\n')), cutLines: head.more } : { result: capChars(text) };
  }
  const tail = tailLines(text, lines.n);
  return tail.hidden ? { result: capChars(tail.lines.join('\n')), cutLines: tail.hidden } : { result: capChars(text) };
}

function storedCall(c: ShownCall): StoredCall {
  const out: StoredCall = { id: c.id, tool: c.tool, input: c.input ?? {}, status: c.status };
  if (c.startedAt instanceof Date && !Number.isNaN(c.startedAt.getTime())) out.startedAt = c.startedAt.toISOString();
  if (c.completedAt instanceof Date && !Number.isNaN(c.completedAt.getTime())) out.completedAt = c.completedAt.toISOString();
  const shown = shownResult(c);
  if (shown.result !== undefined) out.result = shown.result;
  const cut = (shown.cutLines ?? 0) + (c.cutLines ?? 0);
  if (cut) out.cutLines = cut;
  if (c.note) out.note = c.note;
  return out;
}

const encoder = new TextEncoder();
const sizeOf = (v: unknown) => encoder.encode(JSON.stringify(v)).length;

/** The string values of a tool input, deepest included, with their setters. */
function inputStrings(holder: { input: unknown }): { size: number; cut: () => void }[] {
  const out: { size: number; cut: () => void }[] = [];
  const walk = (obj: Record<string, unknown> | unknown[], key: string | number) => {
    const v = (obj as Record<string | number, unknown>)[key];
    if (typeof v === 'string') {
      if (v.length > CUT_MARK.length) out.push({ size: v.length, cut: () => ((obj as Record<string | number, unknown>)[key] = CUT_MARK) });
    } else if (v && typeof v === 'object') {
      for (const k of Array.isArray(v) ? v.keys() : Object.keys(v)) walk(v as Record<string, unknown>, k);
    }
  };
  walk(holder as unknown as Record<string, unknown>, 'input');
  return out;
}

/**
 * Keeps stored parts within `max` bytes: the largest tool results are
 * replaced by the cut mark first, then the largest strings of tool inputs.
 * Answers null when even that is too much (the row keeps its text alone).
 */
export function capStoredParts(sp: StoredParts, max = MAX_PARTS_BYTES): StoredParts | null {
  if (sizeOf(sp) <= max) return sp;
  const copy: StoredParts = JSON.parse(JSON.stringify(sp));
  const calls = copy.parts.flatMap((p) => (p.type === 'tool' ? [p.call] : []));
  let size = sizeOf(copy);
  const results = calls
    .filter((c) => (c.result?.length ?? 0) > CUT_MARK.length)
    .sort((a, b) => (b.result?.length ?? 0) - (a.result?.length ?? 0));
  for (const c of results) {
    if (size <= max) break;
    c.result = CUT_MARK;
    delete c.cutLines;
    size = sizeOf(copy);
  }
  if (size <= max) return copy;
  const strings = calls.flatMap((c) => inputStrings(c)).sort((a, b) => b.size - a.size);
  for (const s of strings) {
    if (size <= max) break;
    s.cut();
    size = sizeOf(copy);
  }
  return size <= max ? copy : null;
}

/**
 * The parts to store with a message, or null when its text says it all (one
 * text part or none, no checkpoint, not broken off).
 */
export function storedPartsOf(m: WithParts): StoredParts | null {
  const parts = m.parts ?? [];
  const plain = parts.every((p) => p.type === 'text') && parts.length <= 1;
  if (plain && !m.checkpoints?.length && !m.brokenOff) return null;
  const sp: StoredParts = {
    parts: parts.map((p): StoredPart => (p.type === 'text' ? { type: 'text', content: p.content } : { type: 'tool', call: storedCall(p.call) }))
  };
  if (m.checkpoints?.length) sp.checkpoints = [...m.checkpoints];
  if (m.brokenOff) sp.brokenOff = true;
  return capStoredParts(sp);
}

const STATUSES = new Set(['running', 'done', 'error', 'refused']);

function dateOf(v: unknown): Date | undefined {
  if (typeof v !== 'string') return undefined;
  const d = new Date(v);
  return Number.isNaN(d.getTime()) ? undefined : d;
}

function shownCall(v: unknown, fallback: Date): ShownCall | null {
  if (!v || typeof v !== 'object') return null;
  const c = v as Record<string, unknown>;
  if (typeof c.id !== 'string' || !c.id) return null;
  const call: ShownCall = {
    id: c.id,
    tool: typeof c.tool === 'string' ? c.tool : 'unknown',
    input: c.input ?? {},
    status: typeof c.status === 'string' && STATUSES.has(c.status) ? (c.status as ShownCall['status']) : 'done',
    startedAt: dateOf(c.startedAt) ?? fallback
  };
  const completed = dateOf(c.completedAt);
  if (completed) call.completedAt = completed;
  if (typeof c.result === 'string') call.result = c.result;
  if (typeof c.cutLines === 'number' && c.cutLines > 0) call.cutLines = c.cutLines;
  if (typeof c.note === 'string' && c.note) call.note = c.note;
  return call;
}

/** What stored parts give a loaded message: its parts, tool calls, checkpoint ids and break-off mark. */
export function partsFromStored(
  stored: unknown,
  time: Date
): { parts: ShownPart[]; toolCalls: ShownCall[]; checkpoints?: string[]; brokenOff?: boolean } | null {
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return null;
  const sp = stored as Record<string, unknown>;
  const parts: ShownPart[] = [];
  for (const p of Array.isArray(sp.parts) ? sp.parts : []) {
    if (!p || typeof p !== 'object') continue;
    const part = p as Record<string, unknown>;
    if (part.type === 'text' && typeof part.content === 'string') parts.push({ type: 'text', content: part.content });
    else if (part.type === 'tool') {
      const call = shownCall(part.call, time);
      if (call) parts.push({ type: 'tool', call });
    }
  }
  const out: { parts: ShownPart[]; toolCalls: ShownCall[]; checkpoints?: string[]; brokenOff?: boolean } = {
    parts,
    toolCalls: parts.flatMap((p) => (p.type === 'tool' ? [p.call] : []))
  };
  const ids = Array.isArray(sp.checkpoints) ? sp.checkpoints.filter((t): t is string => typeof t === 'string' && !!t) : [];
  if (ids.length) out.checkpoints = ids;
  if (sp.brokenOff === true) out.brokenOff = true;
  return out;
}
