// The agent's tool calls that wait for the user's decision, by tool call id,
// oldest first: filled from "permission-request", emptied by
// "permission-closed" (the host sends it for every end of a wait: an answer,
// a stopped or ended turn, a lost bridge connection, a deleted session) and
// read back with get_pending_permissions when a window starts, so a reload
// or the detached chat shows the open requests again.
//
// A chat shows the requests of the session it shows and those whose session
// the host does not know (null). A wait that ends refused or cancelled leaves
// a German line in its session's chat: on the call's tool card, or as a
// system line when the chat has no card of it.
import { invoke } from '$lib/host';
import type { PermissionClosed, PermissionRequest } from '$lib/host/events';
import { addMessage, conversation, hasToolCall, replaceMessage, withCallNote } from './conversation.svelte';
import { Field } from './field.svelte';
import { isShown, putTurnMessage, turnOfTool } from './session.svelte';

export type { PermissionRequest } from '$lib/host/events';

/** What the user answers; "session" and "always" save an Allow rule with the pattern. */
export type PermissionDecision = 'once' | 'session' | 'always' | 'deny';

class PermissionState {
  readonly fields = {
    /** The waiting requests, oldest first, one per tool call. */
    waiting: new Field<PermissionRequest[]>([])
  };
  get waiting() { return this.fields.waiting.value; }
  set waiting(v) { this.fields.waiting.value = v; }
}

export const permissions = new PermissionState();

// The field as a store, for views that read `$store`.
export const waitingPermissions = permissions.fields.waiting;

// ---------------------------------------------------------------- reading

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const textOrNull = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** A request as the host sent it, checked; null when it names no tool call. */
export function readRequest(p: Partial<PermissionRequest> | null | undefined): PermissionRequest | null {
  if (!p || typeof p !== 'object' || typeof p.toolId !== 'string' || p.toolId === '') return null;
  return {
    sessionId: textOrNull(p.sessionId),
    requestId: textOrNull(p.requestId),
    toolId: p.toolId,
    tool: text(p.tool) || 'Tool',
    input: p.input ?? {},
    command: text(p.command),
    path: textOrNull(p.path),
    risk: text(p.risk),
    reason: text(p.reason),
    suggestedPattern: text(p.suggestedPattern),
    contentBefore: typeof p.contentBefore === 'string' ? p.contentBefore : null,
    agentId: textOrNull(p.agentId),
    createdAt: typeof p.createdAt === 'number' && Number.isFinite(p.createdAt) ? p.createdAt : Date.now()
  };
}

/** The requests a chat showing `sessionId` shows: its own and those of no known session. */
export function shownRequests(list: readonly PermissionRequest[], sessionId: string | null): PermissionRequest[] {
  return list.filter((r) => r.sessionId === null || r.sessionId === sessionId);
}

/** The sessions with a waiting request. */
export function waitingSessions(list: readonly PermissionRequest[]): Set<string> {
  return new Set(list.flatMap((r) => (r.sessionId ? [r.sessionId] : [])));
}

/** The status line while a call of the shown session waits, else null. */
export function waitingStatus(list: readonly PermissionRequest[], sessionId: string | null): string | null {
  const shown = shownRequests(list, sessionId);
  if (!shown.length) return null;
  const more = shown.length > 1 ? ` (+${shown.length - 1})` : '';
  return `Wartet auf deine Freigabe: ${shown[0].tool}${more}`;
}

const RISK_WORDS: Record<string, string> = { safe: 'sicher', moderate: 'mittel', critical: 'kritisch' };

/** The risk class in words ("sicher", "mittel", "kritisch"); an unknown one as it came. */
export function riskWord(risk: string): string {
  return Object.prototype.hasOwnProperty.call(RISK_WORDS, risk) ? RISK_WORDS[risk] : risk || 'unbekannt';
}

/** The line a wait leaves in the chat when it ends without the call: refused or cancelled; else null. */
export function closedLine(decision: unknown, reason: unknown, tool: string | null): string | null {
  const why = typeof reason === 'string' && reason.trim() !== '' ? reason.trim() : null;
  const what = tool ? `${tool}: ` : '';
  // The host's line is taken as it is when it says what happened itself.
  if (decision === 'deny') return `🚫 ${what}${!why ? 'Von dir abgelehnt.' : /abgelehnt/i.test(why) ? why : `Von dir abgelehnt: ${why}`}`;
  if (decision === 'cancelled') {
    return `⏹️ ${what}${!why ? 'Abgebrochen: die Anfrage wartet nicht mehr.' : /abgebrochen/i.test(why) ? why : `Abgebrochen: ${why}`}`;
  }
  return null;
}

// ---------------------------------------------------------------- host events

// Tool call ids closed while the list of open requests is being read: a late
// answer must not bring them back.
let closedDuringLoad: Set<string> | null = null;

function put(list: PermissionRequest[], r: PermissionRequest): PermissionRequest[] {
  const i = list.findIndex((x) => x.toolId === r.toolId);
  if (i < 0) return [...list, r];
  const copy = list.slice();
  copy[i] = r;
  return copy;
}

export function onPermissionRequest(p: Partial<PermissionRequest> | null): void {
  const r = readRequest(p);
  if (r) permissions.waiting = put(permissions.waiting, r);
}

export function onPermissionClosed(p: PermissionClosed | null): void {
  const toolId = typeof p?.toolId === 'string' ? p.toolId : '';
  if (!toolId) return;
  closedDuringLoad?.add(toolId);
  const request = permissions.waiting.find((r) => r.toolId === toolId);
  if (request) permissions.waiting = permissions.waiting.filter((r) => r.toolId !== toolId);
  const sessionId = textOrNull(p?.sessionId) ?? request?.sessionId ?? null;
  const line = closedLine(p?.decision, p?.reason, request?.tool ?? null);
  if (line) leaveLine(toolId, sessionId, line);
}

/** Puts the line on the call's tool card in its session's chat, else under the shown chat when it is that session's. */
function leaveLine(toolId: string, sessionId: string | null, line: string): void {
  const turn = turnOfTool(toolId);
  if (turn?.message) {
    const next = withCallNote(turn.message, toolId, line);
    if (next) {
      putTurnMessage(turn, next);
      return;
    }
  }
  if (sessionId !== null && !isShown(sessionId)) return;
  const list = conversation.messages;
  const i = list.findLastIndex((m) => hasToolCall(m, toolId));
  const next = i >= 0 ? withCallNote(list[i], toolId, line) : null;
  if (next) replaceMessage(i, next);
  else addMessage('system', line);
}

// ---------------------------------------------------------------- commands

/**
 * Reads the requests still open (at a window's start, after its listeners
 * are set up) and adds those not known yet; a failure goes to the console.
 */
export async function loadPendingPermissions(): Promise<void> {
  const closed = new Set<string>();
  closedDuringLoad = closed;
  try {
    const answer = await invoke<unknown>('get_pending_permissions');
    const open = (Array.isArray(answer) ? answer : [])
      .map((p) => readRequest(p as Partial<PermissionRequest>))
      .filter((r): r is PermissionRequest => r !== null && !closed.has(r.toolId));
    const known = new Set(permissions.waiting.map((r) => r.toolId));
    const fresh = open.filter((r) => !known.has(r.toolId));
    if (fresh.length) permissions.waiting = [...permissions.waiting, ...fresh].sort((a, b) => a.createdAt - b.createdAt);
  } catch (e) {
    console.warn('Wartende Freigaben nicht lesbar:', e);
  } finally {
    if (closedDuringLoad === closed) closedDuringLoad = null;
  }
}

/**
 * Answers a waiting call; the card goes when the host closes the request.
 * Rejects with the host's text.
 */
export async function answerPermission(
  toolId: string,
  decision: PermissionDecision,
  extra: { pattern?: string; message?: string } = {}
): Promise<void> {
  const args: Record<string, unknown> = { toolId, decision };
  if ((decision === 'session' || decision === 'always') && extra.pattern !== undefined) args.pattern = extra.pattern;
  if (decision === 'deny' && extra.message) args.message = extra.message;
  await invoke('answer_permission', args);
}
