// Answers the program stored by itself, with no turn of this page waiting for
// them ("answer-stored"): the agent's own follow-up after a background
// sub-agent, or an answer the bridge kept while the program was closed. The
// chat that shows their session takes the rows in; the store has them already.
import type { AnswerStored } from '$lib/host/events';
import { mergeLoadedMessages, type ChatMessageRecord } from './conversation.svelte';
import { isShown, refreshSession } from './session.svelte';

export function onAnswerStored(p: AnswerStored | null): Promise<void> {
  if (!p || typeof p.sessionId !== 'string' || !Array.isArray(p.messages)) return Promise.resolve();
  if (!isShown(p.sessionId)) return Promise.resolve();
  const rows = p.messages.filter(
    (m): m is ChatMessageRecord => !!m && typeof m === 'object' && typeof (m as ChatMessageRecord).id === 'string'
  );
  if (rows.length) mergeLoadedMessages(rows);
  // The host booked the answer's cost and tokens with it: the shown figures follow.
  return refreshSession(p.sessionId);
}
