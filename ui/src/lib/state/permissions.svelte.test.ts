// The tool calls waiting for the user: filled by the host's requests, emptied by its closings, read back on start.
import { describe, expect, it } from 'vitest';
import { wiredPage, get, settle, type Stores } from '../../../test/page';
import type { MockHost } from '../../../test/mockHost.js';
import type { PermissionRequest } from '$lib/host/events';
import type { SessionRecord } from '$lib/state/session.svelte';

let host: MockHost;
let s: Stores;
const boot = wiredPage((page) => ({ host, stores: s } = page));

function request(toolId: string, over: Partial<PermissionRequest> = {}): PermissionRequest {
  return {
    sessionId: 'sess-1',
    requestId: 'req-1',
    toolId,
    tool: 'Bash',
    input: { command: 'npm install' },
    command: 'npm install',
    path: null,
    risk: 'moderate',
    reason: 'Modus „Nachfragen“: Befehle mit Risiko moderat brauchen deine Freigabe.',
    suggestedPattern: 'npm install *',
    contentBefore: null,
    agentId: null,
    createdAt: 1000,
    ...over
  };
}

const waitingIds = () => get(s.waitingPermissions).map((r) => r.toolId);

describe('waiting requests', () => {
  it('a request adds a card, the same call again replaces it, its closing removes it; payloads without a call id change nothing', async () => {
    await boot();
    host.emit('permission-request', request('t1'));
    host.emit('permission-request', request('t2', { tool: 'Write', createdAt: 2000 }));
    host.emit('permission-request', request('t1', { command: 'npm install x' }));
    host.emit('permission-request', { tool: 'Bash' });
    host.emit('permission-request', null);
    expect(waitingIds()).toEqual(['t1', 't2']);
    expect(get(s.waitingPermissions)[0]).toEqual(request('t1', { command: 'npm install x' }));

    host.emit('permission-closed', { sessionId: 'sess-1', toolId: 't1', decision: 'once', reason: null });
    host.emit('permission-closed', { toolId: 'unbekannt', decision: 'once' });
    host.emit('permission-closed', null);
    expect(waitingIds()).toEqual(['t2']);
    host.emit('permission-closed', { sessionId: 'sess-1', toolId: 't2', decision: 'session', reason: null });
    expect(waitingIds()).toEqual([]);
    // An allowed call leaves no line behind.
    expect(get(s.messages)).toEqual([]);
  });

  it('fills what the host leaves out and keeps what it sent', async () => {
    await boot();
    host.emit('permission-request', { toolId: 't9', sessionId: null, path: '', agentId: 'sub-1', contentBefore: '' });
    const [r] = get(s.waitingPermissions);
    expect(r).toMatchObject({ toolId: 't9', sessionId: null, tool: 'Tool', command: '', path: null, agentId: 'sub-1', contentBefore: '', input: {} });
    expect(typeof r.createdAt).toBe('number');
  });

  it('two waiting at once are answered in any order, each with its own call', async () => {
    await boot();
    host.emit('permission-request', request('t1'));
    host.emit('permission-request', request('t2', { tool: 'Edit', createdAt: 2000 }));
    await s.answerPermission('t2', 'always', { pattern: 'src/**' });
    await s.answerPermission('t1', 'deny', { message: 'nicht jetzt', pattern: 'ignoriert' });
    await s.answerPermission('t1', 'once', { message: 'ignoriert' });
    await s.answerPermission('t1', 'deny', { message: '' });
    expect(host.calls).toEqual([
      { cmd: 'answer_permission', args: { toolId: 't2', decision: 'always', pattern: 'src/**' } },
      { cmd: 'answer_permission', args: { toolId: 't1', decision: 'deny', message: 'nicht jetzt' } },
      { cmd: 'answer_permission', args: { toolId: 't1', decision: 'once' } },
      { cmd: 'answer_permission', args: { toolId: 't1', decision: 'deny' } }
    ]);
    // The answer alone does not take the card away; the host's closing does.
    expect(waitingIds()).toEqual(['t1', 't2']);
    host.emit('permission-closed', { toolId: 't2', decision: 'always' });
    expect(waitingIds()).toEqual(['t1']);

    host.reject('answer_permission', 'Keine wartende Freigabe-Anfrage: t1');
    await expect(s.answerPermission('t1', 'once')).rejects.toBe('Keine wartende Freigabe-Anfrage: t1');
  });
});

describe('on start', () => {
  it('asks for the open requests once the listeners hear, oldest first, beside those already heard', async () => {
    let answer!: (v: unknown) => void;
    await boot({ script: { get_pending_permissions: () => new Promise((r) => (answer = r)) } });
    host.emit('permission-request', request('live', { createdAt: 3000 }));
    // Closed while the answer is on its way: the late answer must not bring it back.
    host.emit('permission-closed', { toolId: 'gone', decision: 'cancelled', reason: 'Abgebrochen: der Turn ist zu Ende.' });
    answer([request('b', { createdAt: 2000 }), request('gone', { createdAt: 500 }), request('live', { createdAt: 3000 }), request('a'), { kaputt: true }]);
    await settle();
    expect(waitingIds()).toEqual(['a', 'b', 'live']);
  });

  it.each([
    ['main', true],
    ['chat-detached', true],
    ['presentation', false]
  ])('window %s asks: %s', async (label, asks) => {
    await boot({ label });
    await s.setupEventListeners();
    expect(host.commands().includes('get_pending_permissions')).toBe(asks);
  });

  it('a failed question leaves the list as it is', async () => {
    await boot({ script: { get_pending_permissions: { $reject: 'Bridge weg' } } });
    host.emit('permission-request', request('t1'));
    await s.loadPendingPermissions();
    expect(waitingIds()).toEqual(['t1']);
  });
});

describe('which chat shows what', () => {
  it('a chat shows its session\'s requests and those of no known session; the others mark their sessions', () => {
    const list = [request('a'), request('b', { sessionId: 'sess-2', tool: 'Write' }), request('c', { sessionId: null, tool: 'WebFetch' })];
    expect(s.shownRequests(list, 'sess-1').map((r) => r.toolId)).toEqual(['a', 'c']);
    expect(s.shownRequests(list, 'sess-2').map((r) => r.toolId)).toEqual(['b', 'c']);
    expect(s.shownRequests(list, null).map((r) => r.toolId)).toEqual(['c']);
    expect([...s.waitingSessions(list)]).toEqual(['sess-1', 'sess-2']);
    expect(s.waitingStatus(list, 'sess-1')).toBe('Wartet auf deine Freigabe: Bash (+1)');
    expect(s.waitingStatus(list.slice(0, 2), 'sess-2')).toBe('Wartet auf deine Freigabe: Write');
    expect(s.waitingStatus(list.slice(0, 2), 'sess-3')).toBeNull();
  });
});

describe('a wait that ends without the call', () => {
  async function turnWithTool(toolId: string) {
    s.currentSessionId.set('sess-1');
    host.emit('agent-started', { id: 'm1', type: 'main', sessionId: 'sess-1' });
    host.emit('tool-start', { id: toolId, tool: 'Bash', input: { command: 'rm -r build' }, sessionId: 'sess-1' });
    host.emit('permission-request', request(toolId, { command: 'rm -r build' }));
    await settle();
  }
  const callOf = (toolId: string) =>
    get(s.messages).flatMap((m) => m.toolCalls ?? []).find((c) => c.id === toolId);

  it.each([
    ['deny', 'zu riskant', '🚫 Bash: Von dir abgelehnt: zu riskant'],
    ['deny', null, '🚫 Bash: Von dir abgelehnt.'],
    ['cancelled', 'Abgebrochen: die Verbindung zur Bridge ist verloren gegangen.', '⏹️ Bash: Abgebrochen: die Verbindung zur Bridge ist verloren gegangen.'],
    ['cancelled', 'der Turn wurde gestoppt.', '⏹️ Bash: Abgebrochen: der Turn wurde gestoppt.']
  ])('%s with reason %j leaves "%s" on the tool card', async (decision, reason, line) => {
    await boot();
    await turnWithTool('t1');
    host.emit('permission-closed', { sessionId: 'sess-1', toolId: 't1', decision, reason });
    expect(waitingIds()).toEqual([]);
    expect(callOf('t1')?.note).toBe(line);
    // A refusal the host reports as the call's end marks the card refused, not failed, and looks up no problem.
    host.emit('tool-end', { id: 't1', tool: 'Bash', success: false, refused: true, output: 'Abgelehnt: vom Nutzer', sessionId: 'sess-1' });
    await settle();
    expect(callOf('t1')).toMatchObject({ status: 'refused', result: 'Abgelehnt: vom Nutzer', note: line });
    expect(host.commands()).not.toContain('detect_issue');
    expect(host.commands()).not.toContain('track_error');
  });

  it('without a tool card the line is a system line in its session\'s chat only; a turn not shown keeps it on its card', async () => {
    await boot();
    s.currentSessionId.set('sess-1');
    host.emit('permission-request', request('t1'));
    host.emit('permission-request', request('t2', { sessionId: 'sess-2' }));
    host.emit('permission-closed', { sessionId: 'sess-1', toolId: 't1', decision: 'deny', reason: null });
    host.emit('permission-closed', { sessionId: 'sess-2', toolId: 't2', decision: 'cancelled', reason: 'Abgebrochen: der Turn ist zu Ende.' });
    expect(get(s.messages).map((m) => [m.role, m.content])).toEqual([['system', '🚫 Bash: Von dir abgelehnt.']]);

    // A turn of another session keeps the line on its card and shows it with the session.
    s.messages.set([]);
    s.currentSessionId.set('sess-2');
    host.emit('agent-started', { id: 'm2', type: 'main', sessionId: 'sess-2' });
    host.emit('tool-start', { id: 't3', tool: 'Bash', input: { command: 'make' }, sessionId: 'sess-2' });
    await settle();
    s.currentSessionId.set('sess-1');
    s.messages.set([]);
    host.emit('permission-request', request('t3', { sessionId: 'sess-2' }));
    host.emit('permission-closed', { sessionId: 'sess-2', toolId: 't3', decision: 'cancelled', reason: 'Abgebrochen: der Turn wurde gestoppt.' });
    expect(get(s.messages)).toEqual([]);
    await s.showSession({ id: 'sess-2' } as SessionRecord, { load: false });
    expect(callOf('t3')?.note).toBe('⏹️ Bash: Abgebrochen: der Turn wurde gestoppt.');
  });
});
