// The conversation on screen: its messages with their text and tool parts as
// they stream in, the pending file changes, the working state and the
// composer's text; and the one way a message is stored.
import { get, readable, type Readable } from 'svelte/store';
import { invoke } from '$lib/host';
import { isBlank, nextFrame, uuid } from '$lib/util';
import { agentsState } from './agents.svelte';
import { Field } from './field.svelte';
import { partsFromStored, storedPartsOf, type ShownCall, type StoredParts } from './storedParts';

// ---------------------------------------------------------------- types

// A tool call as the chat shows it; the stored parts keep the same record.
export type MessageToolCall = ShownCall;
export type TextPart = { type: 'text'; content: string };
export type ToolPart = { type: 'tool'; call: MessageToolCall };
export type MessagePart = TextPart | ToolPart;

export interface KnowledgeHint {
  id: number;
  category: string;
  title: string;
  content: string;
  tags: string;
  priority: number;
}

export interface Message {
  id: string;
  role: string;
  content: string;
  parts?: MessagePart[];
  timestamp: Date;
  agentId?: string;
  model?: string;
  toolCalls?: MessageToolCall[];
  knowledgeHints?: KnowledgeHint[];
  /** Tool call ids of this answer whose file changes have a checkpoint that can still be set back. */
  checkpoints?: string[];
  /** Pictures sent with this message, as data URLs. */
  images?: string[];
  /** The turn failed after this answer had streamed some text. */
  brokenOff?: boolean;
}

export interface PendingChange {
  toolId: string;
  tool: string;
  filePath: string;
  contentBefore: string;
  contentAfter: string;
  timestamp: Date;
  /** Why the host sent no text to compare (see NoTextReason), when it said so. */
  noText?: NoTextReason;
  /** False when the host could not keep the content before: the change cannot be set back. */
  restorable?: boolean;
}

/** A side of the change was not kept as text: over 16 MiB, not UTF-8, or not readable. */
export type NoTextReason = 'too-large' | 'binary' | 'unreadable';

/** A stored message row as the host reads and writes it. */
export interface ChatMessageRecord {
  id: string;
  session_id: string;
  role: string;
  content: string;
  model: string | null;
  agent_id: string | null;
  timestamp: string;
  /** The message's pictures as data URLs; load_messages answers the key only for a message that has some. */
  images?: string[];
  /** An answer's parts beside its text; load_messages answers the key only for a message stored with them. */
  parts?: StoredParts;
}

export type ProcessingPhase = 'idle' | 'thinking' | 'streaming' | 'tool-use' | 'subagent';

export type CurrentTool = { tool: string; input: unknown } | null;

// ---------------------------------------------------------------- state

class ConversationState {
  readonly fields = {
    messages: new Field<Message[]>([]),
    pendingChanges: new Field<PendingChange[]>([]),
    isProcessing: new Field(false),
    processingPhase: new Field<ProcessingPhase>('idle'),
    currentTool: new Field<CurrentTool>(null),
    /** The composer's text. */
    input: new Field(''),
    /** The store holds messages of the shown session before the first one shown. */
    older: new Field(false),
    /** The store holds messages of the shown session after the last stored one shown (the user paged back). */
    newer: new Field(false)
  };
  /** The shown messages; a streamed chunk changes the list in place and sets it again. */
  get messages() { return this.fields.messages.value; }
  set messages(v) { this.fields.messages.value = v; }
  get pendingChanges() { return this.fields.pendingChanges.value; }
  set pendingChanges(v) { this.fields.pendingChanges.value = v; }
  get isProcessing() { return this.fields.isProcessing.value; }
  set isProcessing(v) { this.fields.isProcessing.value = v; }
  get processingPhase() { return this.fields.processingPhase.value; }
  set processingPhase(v) { this.fields.processingPhase.value = v; }
  get currentTool() { return this.fields.currentTool.value; }
  set currentTool(v) { this.fields.currentTool.value = v; }
  get input() { return this.fields.input.value; }
  set input(v) { this.fields.input.value = v; }
  get older() { return this.fields.older.value; }
  set older(v) { this.fields.older.value = v; }
  get newer() { return this.fields.newer.value; }
  set newer(v) { this.fields.newer.value = v; }
}

export const conversation = new ConversationState();

// The fields as stores, for views that read `$store`.
export const messages = conversation.fields.messages;
export const pendingChanges = conversation.fields.pendingChanges;
export const isProcessing = conversation.fields.isProcessing;
export const processingPhase = conversation.fields.processingPhase;
export const currentTool = conversation.fields.currentTool;
export const currentInput = conversation.fields.input;
export const olderStored = conversation.fields.older;
export const newerStored = conversation.fields.newer;

/**
 * Ids of the shown messages the store holds (loaded from it or saved by this
 * page): a page of older or newer ones is read from the first or last of them,
 * and only they may leave the list, since the store brings them back.
 */
export const storedIds = new Set<string>();

// Counts the calls of passNextAtOnce.
let atOnce = 0;

/**
 * The next change of a store reaches its per-frame views at once rather than
 * with the next frame: the rows of a session just opened are put in as soon
 * as they are read, and drawn with the coming frame.
 */
export function passNextAtOnce(): void {
  atOnce++;
}

/** How often passNextAtOnce was called: a view tells by it that a change came at once. */
export function passedAtOnce(): number {
  return atOnce;
}

/**
 * A view of a store that passes on at most one value per animation frame (the
 * latest). Views that show streamed text read through it.
 */
export function perFrame<T>(source: Readable<T>): Readable<T> {
  return readable(get(source), (set) => {
    let pending = false;
    // A value came that the view has not been given yet.
    let owed = false;
    let latest: T;
    let first = true;
    let seen = atOnce;
    return source.subscribe((value) => {
      latest = value;
      if (first) {
        first = false;
        set(value);
        return;
      }
      if (seen !== atOnce) {
        seen = atOnce;
        owed = false;
        set(value);
        return;
      }
      owed = true;
      if (pending) return;
      pending = true;
      nextFrame(() => {
        pending = false;
        if (!owed) return;
        owed = false;
        set(latest);
      });
    });
  });
}

// ---------------------------------------------------------------- messages

/** Marks the end of an answer the agent could not finish; stored with it. */
export const CUT_OFF_MARK = '✂️ *Antwort abgebrochen*';
/** Shown on an answer whose turn failed after it had streamed text. */
export const BROKEN_OFF_MARK = '⚠️ Antwort abgebrochen';
export const CONNECTION_LOST =
  '⚠️ Die Verbindung zum Agent ist abgerissen, die laufende Antwort wurde abgebrochen. Die nächste Nachricht startet den Agent neu.';

/** Index of the last "assistant" message after the last "user" message, or -1. */
export function lastAssistantOfTurn(list: Message[]): number {
  for (let i = list.length - 1; i >= 0; i--) {
    if (list[i].role === 'user') return -1;
    if (list[i].role === 'assistant') return i;
  }
  return -1;
}

export function replaceMessage(index: number, next: Message): void {
  const copy = conversation.messages.slice();
  copy[index] = next;
  conversation.messages = copy;
}

/** The message with the hints it does not have yet added, or null when it has them all. */
export function withHints(m: Message, hints: KnowledgeHint[]): Message | null {
  const have = new Set((m.knowledgeHints ?? []).map((h) => h.id));
  const fresh = hints.filter((h) => !have.has(h.id));
  return fresh.length ? { ...m, knowledgeHints: [...(m.knowledgeHints ?? []), ...fresh] } : null;
}

/** The message with a tool call of this id added, or that call updated when it is already there. */
export function withToolCall(m: Message, call: MessageToolCall): Message {
  const old = m.toolCalls?.find((c) => c.id === call.id) ??
    m.parts?.find((pt): pt is ToolPart => pt.type === 'tool' && pt.call.id === call.id)?.call;
  if (!old) {
    return { ...m, toolCalls: [...(m.toolCalls ?? []), call], parts: [...(m.parts ?? []), { type: 'tool', call }] };
  }
  const next: MessageToolCall = { id: call.id, tool: call.tool, input: call.input, status: 'running', startedAt: old.startedAt };
  return {
    ...m,
    toolCalls: m.toolCalls?.some((c) => c.id === call.id)
      ? m.toolCalls.map((c) => (c.id === call.id ? next : c))
      : [...(m.toolCalls ?? []), next],
    parts: m.parts?.some((pt) => pt.type === 'tool' && pt.call.id === call.id)
      ? m.parts.map((pt) => (pt.type === 'tool' && pt.call.id === call.id ? { type: 'tool', call: next } : pt))
      : [...(m.parts ?? []), { type: 'tool', call: next }]
  };
}

/** The message with its tool call of this id changed by `change`, or null when it has none. */
function withCallChanged(m: Message, id: string, change: (old: MessageToolCall) => MessageToolCall): Message | null {
  const old = m.toolCalls?.find((c) => c.id === id) ??
    m.parts?.find((pt): pt is ToolPart => pt.type === 'tool' && pt.call.id === id)?.call;
  if (!old) return null;
  const next = change(old);
  return {
    ...m,
    toolCalls: m.toolCalls?.map((c) => (c.id === id ? next : c)),
    parts: m.parts?.map((pt) => (pt.type === 'tool' && pt.call.id === id ? { type: 'tool', call: next } : pt))
  };
}

/** The message with its tool call of this id completed (refused: it never ran), or null when it has none. */
export function completedCall(m: Message, id: string, ok: boolean, output: string, now: Date, refused = false): Message | null {
  const status = ok ? 'done' : refused ? 'refused' : 'error';
  return withCallChanged(m, id, (old) => ({ ...old, status, result: output, completedAt: now }));
}

/** The message with a note on its tool call of this id, or null when it has none. */
export function withCallNote(m: Message, id: string, note: string): Message | null {
  return withCallChanged(m, id, (old) => ({ ...old, note }));
}

export function hasToolCall(m: Message, id: string): boolean {
  return !!(m.toolCalls?.some((c) => c.id === id) || m.parts?.some((pt) => pt.type === 'tool' && pt.call.id === id));
}

/** The message with text added to its content and its last text part. */
export function withText(m: Message, text: string): Message {
  const parts = m.parts ? m.parts.slice() : [];
  const last = parts[parts.length - 1];
  if (last && last.type === 'text') parts[parts.length - 1] = { type: 'text', content: last.content + text };
  else parts.push({ type: 'text', content: text });
  return { ...m, content: m.content + text, parts };
}

/**
 * The answer with the result's text as its last words: the text after its last
 * tool call is that of the agent's last answer, and when what streamed of it
 * differs (a stream broken off and completed by a retry that did not stream),
 * the result's text stands.
 */
export function withResultText(m: Message, text: string): Message {
  const parts = m.parts ?? [];
  let from = parts.length;
  while (from > 0 && parts[from - 1].type === 'text') from--;
  const streamed = parts.slice(from).map((p) => (p.type === 'text' ? p.content : '')).join('');
  if (isBlank(text) || streamed.trim() === text.trim()) return m;
  const next: MessagePart[] = [...parts.slice(0, from), { type: 'text', content: text }];
  const content = parts.length ? next.map((p) => (p.type === 'text' ? p.content : '')).join('') : text;
  return { ...m, content, parts: next };
}

export function addMessage(role: string, content: string, agentId?: string): Message {
  const message: Message = {
    id: uuid(),
    role,
    content,
    parts: content ? [{ type: 'text', content }] : [],
    timestamp: new Date(),
    agentId
  };
  conversation.messages = [...conversation.messages, message];
  return message;
}

function timeOf(m: Message): number {
  const t = m.timestamp.getTime();
  return Number.isNaN(t) ? 0 : t;
}

/** The messages in time order (a tie keeps their order). */
export function byTime(list: Message[]): Message[] {
  return list.slice().sort((a, b) => timeOf(a) - timeOf(b));
}

/** A stored row as the chat shows it: with its stored parts, tool cards and checkpoints when it has them. */
export function messageFromRecord(r: ChatMessageRecord): Message {
  storedIds.add(r.id);
  const m: Message = { id: r.id, role: r.role, content: r.content ?? '', timestamp: new Date(r.timestamp) };
  const stored = partsFromStored(r.parts, m.timestamp);
  if (stored) {
    m.parts = stored.parts;
    if (stored.toolCalls.length) m.toolCalls = stored.toolCalls;
    if (stored.checkpoints) m.checkpoints = stored.checkpoints;
    if (stored.brokenOff) m.brokenOff = true;
  } else if (r.role === 'assistant' && r.content) m.parts = [{ type: 'text', content: r.content }];
  if (r.model) m.model = r.model;
  if (r.agent_id) m.agentId = r.agent_id;
  if (Array.isArray(r.images) && r.images.length) m.images = r.images;
  return m;
}

export function mergeLoadedMessages(records: ChatMessageRecord[]): void {
  // While the user pages back, new rows wait in the store for the list to reach them.
  if (conversation.newer) {
    const shownIds = new Set(conversation.messages.map((m) => m.id));
    records = records.filter((r) => shownIds.has(r.id));
  }
  const loaded = byTime(records.map(messageFromRecord));
  const ids = new Set(loaded.map((m) => m.id));
  const current = conversation.messages;
  // What only this page knows of a message outlives its reload.
  const before = new Map(current.filter((m) => m.checkpoints).map((m) => [m.id, m.checkpoints]));
  for (const m of loaded) if (before.has(m.id)) m.checkpoints = before.get(m.id);
  // A message shown just as it was loaded again stays the same object, so its
  // row is not drawn again; a reload that changes nothing changes no list.
  const shown = new Map(current.map((m) => [m.id, m]));
  for (let i = 0; i < loaded.length; i++) {
    const was = shown.get(loaded[i].id);
    if (was && sameMessage(was, loaded[i])) loaded[i] = was;
  }
  const kept = current.filter((m) => !ids.has(m.id));
  const next = kept.length === 0 ? loaded : byTime([...loaded, ...kept]);
  if (next.length === current.length && next.every((m, i) => m === current[i])) return;
  conversation.messages = next;
}

function sameMessage(a: Message, b: Message): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length || !keys.every((k) => k in b)) return false;
  const sameList = <T>(x: T[] | undefined, y: T[] | undefined, same: (p: T, q: T) => boolean) =>
    x === y || (!!x && !!y && x.length === y.length && x.every((v, i) => same(v, y[i])));
  return (
    a.id === b.id &&
    a.role === b.role &&
    a.content === b.content &&
    a.model === b.model &&
    a.agentId === b.agentId &&
    timeOf(a) === timeOf(b) &&
    a.brokenOff === b.brokenOff &&
    sameList(a.checkpoints, b.checkpoints, (p, q) => p === q) &&
    sameList(a.images, b.images, (p, q) => p === q) &&
    sameList(a.toolCalls, b.toolCalls, sameCall) &&
    sameList(a.parts, b.parts, (p, q) =>
      p.type === 'text' ? q.type === 'text' && p.content === q.content : q.type === 'tool' && sameCall(p.call, q.call)
    )
  );
}

function sameCall(a: MessageToolCall, b: MessageToolCall): boolean {
  return a.id === b.id && a.tool === b.tool && a.status === b.status && a.result === b.result && a.note === b.note &&
    a.cutLines === b.cutLines && sameValue(a.input, b.input);
}

/** Equal JSON values, compared in place: a tool input may hold whole files, which a text copy would double. */
function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (!a || !b || typeof a !== 'object' || typeof b !== 'object' || Array.isArray(a) !== Array.isArray(b)) return false;
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = Object.keys(x).filter((k) => x[k] !== undefined);
  return keys.length === Object.keys(y).filter((k) => y[k] !== undefined).length && keys.every((k) => k in y && sameValue(x[k], y[k]));
}

export const setLoadedMessages = mergeLoadedMessages;

export function resetConversation(): void {
  agentsState.list = [];
  agentsState.toolCalls = [];
  storedIds.clear();
  conversation.messages = [];
  conversation.older = false;
  conversation.newer = false;
  conversation.isProcessing = false;
}

export const resetChatState = resetConversation;

export function toChatMessageRecord(message: Message, sessionId: string): ChatMessageRecord {
  return {
    id: message.id,
    session_id: sessionId,
    role: message.role,
    content: message.content,
    model: message.model || null,
    agent_id: message.agentId || null,
    timestamp: message.timestamp.toISOString()
  };
}

/**
 * Stores a message in its session (none without one), an answer with its parts
 * and pictures; a failed save goes to the console.
 */
export async function saveMessage(message: Message, sessionId: string | null): Promise<void> {
  if (!sessionId) return;
  const args: Record<string, unknown> = { message: toChatMessageRecord(message, sessionId) };
  const parts = storedPartsOf(message);
  if (parts) args.parts = parts;
  if (message.images?.length) args.images = message.images;
  try {
    await invoke('save_message', args);
    storedIds.add(message.id);
    console.log('💾 Nachricht gespeichert:', message.role);
  } catch (e) {
    console.error('Fehler beim Speichern der Nachricht:', e);
  }
}
