// Rows the program stored by itself reach the chat that shows their session.
import { describe, expect, it } from 'vitest';
import { installMockHost } from '../../../test/mockHost.js';
import { conversation } from './conversation.svelte';
import { sessionState } from './session.svelte';
import { onAnswerStored } from './storedAnswers';

const row = (id: string, role: string, content: string, t: string) => ({
  id, session_id: 'A', role, content, model: null, agent_id: null, timestamp: t
});

describe('answer-stored', () => {
  it('adds the rows to the shown session only, after what is there, once', () => {
    sessionState.id = 'A';
    conversation.messages = [{ id: 'q', role: 'user', content: 'Frage', timestamp: new Date('2026-01-01T10:00:00Z') }];
    const rows = [row('n', 'system', '📥 Diese Antwort kam an, während Tallowick geschlossen war.', '2026-01-01T10:05:00Z'),
      row('a', 'assistant', 'Die ganze Antwort', '2026-01-01T10:05:01Z')];
    onAnswerStored({ sessionId: 'B', messages: rows });
    expect(conversation.messages.map((m) => m.id)).toEqual(['q']);
    onAnswerStored({ sessionId: 'A', messages: rows });
    onAnswerStored({ sessionId: 'A', messages: rows });
    expect(conversation.messages.map((m) => [m.id, m.role])).toEqual([['q', 'user'], ['n', 'system'], ['a', 'assistant']]);
    onAnswerStored({ sessionId: 'A', messages: [null, 'kaputt'] });
    onAnswerStored(null);
    expect(conversation.messages).toHaveLength(3);
  });

  it('the shown session\'s figures follow what the host booked with the answer', async () => {
    const session = { id: 'A', title: 'A', created_at: '', updated_at: '', message_count: 4, token_input: 300,
      token_output: 70, cost_usd: 0.42, claude_session_id: 'agent-1', working_dir: null, project_id: null };
    const host = installMockHost(window, { script: { get_session: session } });
    sessionState.id = 'A';
    await onAnswerStored({ sessionId: 'A', messages: [row('f', 'assistant', 'Nachtrag', '2026-01-01T10:06:00Z')] });
    expect(host.calls.filter((c) => c.cmd === 'get_session').map((c) => c.args)).toEqual([{ id: 'A' }]);
    expect(sessionState.stats).toEqual({ totalTokensIn: 300, totalTokensOut: 70, totalCost: 0.42, messageCount: 4 });
  });
});
