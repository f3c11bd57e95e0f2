// What a running turn waits for besides the model, by chat session: the turn
// of another session that must answer first ("turn-waiting"), or the agent's
// retry after an API error ("agent-retry"). The working indicator says it
// instead of "Denkt nach"; the notice goes as soon as the turn moves on.
import type { AgentRetry, TurnWaiting } from '$lib/host/events';
import { Field } from './field.svelte';

class TurnNotices {
  readonly fields = {
    /** Session id (or "" for a turn of no known session) → the line to show. */
    bySession: new Field<Record<string, string>>({})
  };
  get bySession() { return this.fields.bySession.value; }
  set bySession(v) { this.fields.bySession.value = v; }
}

export const turnNotices = new TurnNotices();

const keyOf = (sessionId: unknown): string => (typeof sessionId === 'string' ? sessionId : '');

function put(sessionId: unknown, line: string): void {
  turnNotices.bySession = { ...turnNotices.bySession, [keyOf(sessionId)]: line };
}

/** The notice of one session's turn goes (its turn moved on or ended). */
export function clearTurnNotice(sessionId: unknown): void {
  const key = keyOf(sessionId);
  if (!(key in turnNotices.bySession)) return;
  const next = { ...turnNotices.bySession };
  delete next[key];
  turnNotices.bySession = next;
}

export function clearAllTurnNotices(): void {
  if (Object.keys(turnNotices.bySession).length) turnNotices.bySession = {};
}

/** The line for the shown session, or null. */
export function turnNoticeFor(notices: Record<string, string>, sessionId: string | null): string | null {
  return notices[keyOf(sessionId)] ?? null;
}

export function onTurnWaiting(p: TurnWaiting | null): void {
  const title = typeof p?.waitingForTitle === 'string' && p.waitingForTitle ? `„${p.waitingForTitle}“` : 'einer anderen Session';
  put(p?.sessionId, `Wartet, bis der Turn in ${title} fertig ist`);
}

export function onAgentRetry(p: AgentRetry | null): void {
  const attempt = typeof p?.attempt === 'number' ? p.attempt : null;
  const max = typeof p?.maxRetries === 'number' ? p.maxRetries : null;
  const seconds = typeof p?.delayMs === 'number' ? Math.max(1, Math.round(p.delayMs / 1000)) : null;
  const reason = typeof p?.reason === 'string' && p.reason ? p.reason : 'API-Fehler';
  const count = attempt !== null ? ` ${attempt}${max !== null ? `/${max}` : ''}` : '';
  put(p?.sessionId, `${reason}: neuer Versuch${count}${seconds !== null ? ` in ${seconds} s` : ''}`);
}
