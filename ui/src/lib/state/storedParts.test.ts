// An answer's parts in the store: built from its turn's events when it is
// saved, bounded, and read back into the same rows after a restart, with the
// approval bar's waiting changes and "↶" from the stored checkpoints.
import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { wiredPage, get, settle, type Stores } from '../../../test/page';
import type { MockHost } from '../../../test/mockHost.js';
import MessageRow from '$lib/chat/MessageRow.svelte';
import { capStoredParts, CUT_MARK, shownResult, storedPartsOf, type StoredParts } from './storedParts';

let host: MockHost;
let s: Stores;
const boot = wiredPage((page) => ({ host, stores: s } = page));

const lines = (n: number, tag = 'z') => Array.from({ length: n }, (_, i) => `${tag}${i + 1}`).join('\n');
const REFUSAL = 'Abgelehnt: der Befehl ist gesperrt (rm -rf)';

/** One turn: text, a Write with its checkpoint, a refused command, a long command, closing text. */
async function turn(result: Record<string, unknown> = { text: 'Fertig.' }) {
  s.currentSessionId.set('s1');
  host.emit('agent-started', { id: 'a1', type: 'main', sessionId: 's1' });
  host.emit('claude-text', { text: 'Ich schreibe die Datei.' });
  host.emit('tool-start', { id: 't1', tool: 'Write', input: { file_path: '/p/a.txt', content: 'hallo\n' }, sessionId: 's1' });
  host.emit('file-change', { toolId: 't1', tool: 'Write', filePath: '/p/a.txt', contentBefore: '', contentAfter: 'hallo\n', sessionId: 's1' });
  host.emit('tool-end', { id: 't1', tool: 'Write', success: true, output: 'File created', sessionId: 's1' });
  host.emit('tool-start', { id: 't2', tool: 'Bash', input: { command: 'rm -rf /' }, sessionId: 's1' });
  host.emit('tool-end', { id: 't2', tool: 'Bash', success: false, refused: true, output: REFUSAL, sessionId: 's1' });
  host.emit('tool-start', { id: 't3', tool: 'Bash', input: { command: 'seq 120' }, sessionId: 's1' });
  host.emit('tool-end', { id: 't3', tool: 'Bash', success: true, output: lines(120), sessionId: 's1' });
  if (result.error !== true) host.emit('claude-text', { text: 'Fertig.' });
  await settle();
  host.emit('claude-result', { ...result, sessionId: 's1' });
  await settle();
  host.emit('agent-stopped', { id: 'a1', sessionId: 's1' });
  await settle();
}

const savedArgs = () => host.calls.filter((c) => c.cmd === 'save_message').map((c) => c.args);

describe('an answer saved with its parts', () => {
  it('keeps text and tool calls in order, each result as its card shows it, refusals and checkpoint ids', async () => {
    await boot();
    await turn();
    const [args] = savedArgs();
    expect(args.message).toMatchObject({ role: 'assistant', content: 'Ich schreibe die Datei.Fertig.' });
    const parts = args.parts as StoredParts;
    expect(parts.parts.map((p) => (p.type === 'text' ? p.content : `${p.call.tool}:${p.call.status}`))).toEqual([
      'Ich schreibe die Datei.', 'Write:done', 'Bash:refused', 'Bash:done', 'Fertig.'
    ]);
    const calls = parts.parts.flatMap((p) => (p.type === 'tool' ? [p.call] : []));
    // A finished Write shows its diff, not its output; a refusal its whole text; a command its last 50 lines.
    expect(calls[0]).toMatchObject({ id: 't1', input: { file_path: '/p/a.txt', content: 'hallo\n' } });
    expect(calls[0].result).toBeUndefined();
    expect(calls[1]).toMatchObject({ id: 't2', input: { command: 'rm -rf /' }, result: REFUSAL });
    expect(calls[2]).toMatchObject({ result: lines(120).split('\n').slice(-50).join('\n'), cutLines: 70 });
    expect(typeof calls[2].startedAt).toBe('string');
    expect(parts.checkpoints).toEqual(['t1']);
    expect(parts.brokenOff).toBeUndefined();
  });

  it('a turn that fails after streamed text keeps it, shows the error after it and is stored as broken off', async () => {
    await boot();
    await turn({ error: true, text: '❌ Agent-Fehler: abgestürzt' });
    const [args] = savedArgs();
    expect(args.message.content).toBe('Ich schreibe die Datei.\n\n❌ Agent-Fehler: abgestürzt');
    expect(args.parts.brokenOff).toBe(true);
    expect(get(s.messages).at(-1)?.brokenOff).toBe(true);
  });

  it('a plain answer, or a question, is stored without parts; an answer of tool calls alone is stored', async () => {
    await boot();
    s.currentSessionId.set('s1');
    host.emit('agent-started', { id: 'a1', type: 'main', sessionId: 's1' });
    host.emit('claude-text', { text: 'Nur Text.' });
    host.emit('claude-result', { text: 'Nur Text.', sessionId: 's1' });
    await settle();
    host.emit('agent-stopped', { id: 'a1', sessionId: 's1' });
    host.emit('agent-started', { id: 'a2', type: 'main', sessionId: 's1' });
    host.emit('tool-start', { id: 'r1', tool: 'Read', input: { file_path: '/p/a' }, sessionId: 's1' });
    host.emit('tool-end', { id: 'r1', tool: 'Read', success: true, output: lines(45), sessionId: 's1' });
    host.emit('claude-result', { text: '', sessionId: 's1' });
    await settle();
    const saved = savedArgs();
    expect(saved.map((a) => [a.message.content, 'parts' in a])).toEqual([['Nur Text.', false], ['', true]]);
    expect(saved[1].parts.parts[0].call).toMatchObject({ result: lines(40), cutLines: 5 });
  });
});

describe('an answer loaded again', () => {
  async function storedTurn(): Promise<Record<string, unknown>> {
    await boot();
    await turn({ error: true, text: '❌ Agent-Fehler: abgestürzt' });
    const [args] = savedArgs();
    return { ...args.message, parts: JSON.parse(JSON.stringify(args.parts)) };
  }

  it('after a restart shows its tool cards with status and result, the refusal, the break-off mark and "↶"', async () => {
    const record = await storedTurn();
    // A fresh page: nothing of the turn is left in memory.
    await boot({
      script: {
        load_messages: [record],
        list_checkpoints: [
          { tool_id: 't1', tool_name: 'Write', file_path: '/p/a.txt', status: 'completed', created_at: '2026-05-01 10:00:00', has_diff: true }
        ]
      }
    });
    await s.showSession({ id: 's1' } as Parameters<Stores['showSession']>[0]);
    await settle();
    const [m] = get(s.messages);
    expect(m.toolCalls?.map((c) => [c.id, c.status])).toEqual([['t1', 'done'], ['t2', 'refused'], ['t3', 'done']]);
    expect(m.checkpoints).toEqual(['t1']);
    // The approval bar waits for the Write again, with the diff its input gives.
    expect(get(s.pendingChanges)).toEqual([
      expect.objectContaining({ toolId: 't1', tool: 'Write', filePath: '/p/a.txt', contentBefore: '', contentAfter: 'hallo\n' })
    ]);
    expect(get(s.pendingChanges)[0].timestamp.toISOString()).toBe('2026-05-01T10:00:00.000Z');

    render(MessageRow, { msg: m, onRewind: () => {} });
    expect(document.querySelectorAll('.tool-card').length).toBe(3);
    expect(document.querySelector('[data-tool-id="t2"]')?.textContent).toContain(REFUSAL);
    expect(document.querySelector('[data-tool-id="t2"] .refused-mark')).toBeTruthy();
    const bash = document.querySelector('[data-tool-id="t3"]')!;
    expect(bash.classList.contains('status-done')).toBe(true);
    await fireEvent.click(bash.querySelector('.tool-header')!);
    expect(bash.querySelector('.terminal')?.textContent).toBe(lines(120).split('\n').slice(-50).join('\n'));
    expect(screen.getByText('… +70 fruehere Zeilen ausgeblendet')).toBeTruthy();
    expect(screen.getByRole('note').textContent).toBe(s.BROKEN_OFF_MARK);
    expect((screen.getByText('↶') as HTMLButtonElement).disabled).toBe(false);
  });

  it('a change decided meanwhile neither waits nor can be set back; a row stored before parts loads as its text', async () => {
    const record = await storedTurn();
    const old = { id: 'alt', session_id: 's1', role: 'assistant', content: 'Alte Antwort', model: null, agent_id: null, timestamp: '2026-01-01T00:00:00.000Z' };
    await boot({
      script: {
        load_messages: [old, record],
        list_checkpoints: [
          { tool_id: 't1', tool_name: 'Write', file_path: '/p/a.txt', status: 'accepted', created_at: '2026-05-01 10:00:00', has_diff: true }
        ]
      }
    });
    await s.showSession({ id: 's1' } as Parameters<Stores['showSession']>[0]);
    await settle();
    const [first, second] = get(s.messages);
    expect(first).toEqual({ id: 'alt', role: 'assistant', content: 'Alte Antwort', parts: [{ type: 'text', content: 'Alte Antwort' }], timestamp: new Date(old.timestamp) });
    expect(second.checkpoints).toEqual([]);
    expect(get(s.pendingChanges)).toEqual([]);
  });

  it('a reload that changes nothing keeps the shown rows', async () => {
    const record = await storedTurn();
    await boot({ script: { load_messages: [record], list_checkpoints: [] } });
    await s.showSession({ id: 's1' } as Parameters<Stores['showSession']>[0]);
    const before = get(s.messages);
    s.mergeLoadedMessages([record as never]);
    expect(get(s.messages)).toBe(before);
  });
});

describe('the bound', () => {
  const call = (id: string, result: string, input: Record<string, unknown> = {}) => ({
    type: 'tool' as const,
    call: { id, tool: 'Grep', input, status: 'done' as const, result }
  });

  it('drops the largest results first, then the largest input strings, each with the German mark', () => {
    const sp: StoredParts = {
      parts: [{ type: 'text', content: 'Text' }, call('a', 'x'.repeat(600)), call('b', 'y'.repeat(300)), call('c', 'kurz', { content: 'w'.repeat(500) })]
    };
    const size = (v: unknown) => new TextEncoder().encode(JSON.stringify(v)).length;
    expect(capStoredParts(sp, 10_000)).toBe(sp);
    const one = capStoredParts(sp, size(sp) - 100)!;
    expect(one.parts.map((p) => (p.type === 'tool' ? p.call.result : p.content))).toEqual(['Text', CUT_MARK, 'y'.repeat(300), 'kurz']);
    const inputs = capStoredParts(sp, size(sp) - 1000)!;
    expect(inputs.parts.map((p) => (p.type === 'tool' ? [p.call.result, p.call.input] : p.content))).toEqual([
      'Text', [CUT_MARK, {}], [CUT_MARK, {}], ['kurz', { content: CUT_MARK }]
    ]);
    expect(capStoredParts(sp, 50)).toBeNull();
    // The answer itself is left as it was.
    expect((sp.parts[1] as ReturnType<typeof call>).call.result).toBe('x'.repeat(600));
  });

  it.each([
    ['Read', 'done', lines(45), lines(40), 5],
    ['Bash', 'error', lines(60), lines(60).split('\n').slice(-50).join('\n'), 10],
    ['Grep', 'done', lines(31), lines(30), 1],
    ['Edit', 'done', 'ok', undefined, undefined],
    ['Edit', 'error', lines(80), lines(80), undefined],
    ['Bash', 'refused', lines(80), lines(80), undefined]
  ] as const)('a %s call (%s) keeps its result as its card shows it', (tool, status, result, kept, cut) => {
    expect(shownResult({ tool, status, result })).toEqual({ ...(kept !== undefined && { result: kept }), ...(cut && { cutLines: cut }) });
  });

  it('a result of very long lines is cut by characters too; a plain text answer needs no parts', () => {
    const r = shownResult({ tool: 'Grep', status: 'done', result: 'q'.repeat(50_000) }).result!;
    expect(r.length).toBeLessThan(21_000);
    expect(r.endsWith(CUT_MARK)).toBe(true);
    expect(storedPartsOf({ parts: [{ type: 'text', content: 'a' }] })).toBeNull();
    expect(storedPartsOf({ parts: [{ type: 'text', content: 'a' }], brokenOff: true })).toEqual({ parts: [{ type: 'text', content: 'a' }], brokenOff: true });
  });
});
