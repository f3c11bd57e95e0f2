// What the agent's host events do to the page: turns, streamed text, tools, results, stops and file changes.
import { describe, expect, it, vi } from 'vitest';
import { freshPage, wiredPage, get, settle, type Stores } from '../../../test/page';
import type { MockHost } from '../../../test/mockHost.js';

let host: MockHost;
let s: Stores;
const boot = wiredPage((page) => ({ host, stores: s } = page));

describe('a turn', () => {
  async function replay() {
    s.currentSessionId.set('sess-1');
    s.addMessage('user', 'Wie liste ich Dateien?');
    host.emit('agent-started', { id: 'agent-1', type: 'Main Agent', model: 'claude-x' });
    host.emit('claude-text', { text: 'Hal' });
    host.emit('claude-text', { text: 'lo' });
    host.emit('tool-start', { id: 't1', tool: 'Bash', input: { command: 'ls' } });
    host.emit('tool-end', { id: 't1', tool: 'Bash', success: false, output: 'boom' });
    await settle();
    host.emit('claude-result', { cost: 0.01, tokens: { input: 10, output: 5 }, session_id: 's1' });
    await settle();
    host.emit('agent-stopped', { id: 'agent-1' });
    await settle();
  }

  it('drives exactly the follow-up commands, in order, in the window that owns the chat', async () => {
    // The host books the turn itself; the page reads the session's stored figures back.
    const stored = { id: 'sess-1', title: 'T', token_input: 110, token_output: 15, cost_usd: 0.51, message_count: 3 };
    await boot({ script: { get_session: stored } });
    await replay();
    expect(host.commands()).toEqual([
      'search_past_messages', 'fire_hook', 'get_tool_hints', 'fire_hook', 'detect_issue', 'track_error',
      'save_message', 'get_session'
    ]);
    const args = host.calls.map((c) => c.args);
    expect(args[0]).toEqual({ query: 'Wie liste ich Dateien?', currentSessionId: 'sess-1', limit: 1 });
    expect(args[1]).toEqual({ event: 'PreToolUse', summary: '{"tool":"Bash","input":{"command":"ls"}}' });
    expect(args[2]).toEqual({ tool: 'Bash', command: 'ls' });
    expect(args[3]).toEqual({ event: 'PostToolUse', summary: '{"tool":"Bash","success":false,"hasOutput":true}' });
    expect(args[4]).toEqual({ errorMessage: 'boom', context: 'Bash' });
    expect(args[5]).toEqual({ errorHash: 'err_1sxrf', errorMessage: 'boom', tool: 'Bash' });
    expect(args[6].message).toMatchObject({ session_id: 'sess-1', role: 'assistant', content: 'Hallo', model: null, agent_id: 'agent-1' });
    expect(args[6].message.timestamp).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(args[7]).toEqual({ id: 'sess-1' });

    const assistant = get(s.messages).filter((m) => m.role === 'assistant');
    expect(assistant).toHaveLength(1);
    expect(assistant[0].content).toBe('Hallo');
    expect(assistant[0].parts?.map((p) => (p.type === 'tool' ? p.call.status : p.content))).toEqual(['Hallo', 'error']);
    expect(assistant[0].toolCalls?.[0]).toMatchObject({ id: 't1', status: 'error', result: 'boom' });
    expect(get(s.toolCalls)[0]).toMatchObject({ id: 't1', agentId: 'agent-1', status: 'failed', result: 'boom' });
    expect(get(s.agents)[0]).toMatchObject({ id: 'agent-1', type: 'main', task: 'Verarbeite...', status: 'stopped', depth: 0 });
    expect(get(s.processingPhase)).toBe('thinking');
    expect(get(s.isProcessing)).toBe(false);
    expect(get(s.sessionStats)).toEqual({ totalTokensIn: 110, totalTokensOut: 15, totalCost: 0.51, messageCount: 3 });
    expect(get(s.contextUsage)).toEqual({ inputTokens: 10, outputTokens: 5, contextLimit: 200000 });
  });

  // The main window only reads the session back, for its list's row.
  it.each([
    ['the presentation window', 'presentation', false, []],
    ['the main window while the chat is detached', 'main', true, [{ cmd: 'get_session', args: { id: 'sess-1' } }]]
  ])('changes nothing from %s, but shows the turn', async (_, label, detached, calls) => {
    await boot({ label });
    s.chatDetached.set(detached);
    await replay();
    host.emit('session-created', { id: 'x' });
    host.emit('file-change', { toolId: 't', tool: 'Edit', filePath: '/a/b.ts', contentBefore: 'a', contentAfter: 'a\nb' });
    await settle();
    expect(host.calls).toEqual(calls);
    expect(get(s.messages).find((m) => m.role === 'assistant')?.content).toBe('Hallo');
    expect(get(s.sessionStats).messageCount).toBe(1);
    expect(get(s.monitorEvents).map((e) => e.summary)).toEqual(['Datei geaendert: b.ts']);
  });

  it('the detached chat window owns the chat', async () => {
    await boot({ label: 'chat-detached' });
    await replay();
    expect(host.commands()).toContain('save_message');
  });
});

describe('streaming text', () => {
  it('is kept only while a streaming message is open and changes only that message', async () => {
    await boot();
    // Text no running turn owns changes nothing, not even the phase.
    host.emit('claude-text', { text: 'verloren' });
    expect(get(s.messages)).toEqual([]);
    expect(get(s.processingPhase)).toBe('idle');

    s.addMessage('user', 'vorher');
    host.emit('agent-started', { id: 'a' });
    const before = get(s.messages);
    const first = before[0];
    const seen: number[] = [];
    const off = s.messages.subscribe((list) => seen.push(list.length));
    host.emit('claude-text', { text: 'eins ' });
    host.emit('claude-text', { text: 'zwei' });
    off();
    const after = get(s.messages);
    expect(seen).toEqual([2, 2, 2]); // every chunk is heard
    expect(after).toBe(before); // no copy of the list per chunk
    expect(after[0]).toBe(first); // other messages untouched
    expect(after[1]).toMatchObject({ content: 'eins zwei', parts: [{ type: 'text', content: 'eins zwei' }] });

    host.emit('tool-start', { id: 't', tool: 'Read', input: {} });
    host.emit('claude-text', { text: 'danach' });
    expect(get(s.messages)[1].parts?.map((p) => p.type)).toEqual(['text', 'tool', 'text']);
  });

  it('perFrame passes on the latest value at most once a frame', async () => {
    await boot();
    const frames: (() => void)[] = [];
    vi.stubGlobal('requestAnimationFrame', (fn: () => void) => frames.push(fn));
    const seen: string[] = [];
    const off = s.perFrame(s.currentInput).subscribe((v) => seen.push(v));
    s.currentInput.set('a');
    s.currentInput.set('ab');
    s.currentInput.set('abc');
    expect(seen).toEqual(['']);
    frames.splice(0).forEach((f) => f());
    expect(seen).toEqual(['', 'abc']);
    off();
    vi.unstubAllGlobals();
  });

  it('perFrame passes the change after passNextAtOnce at once, and what came before it only once', async () => {
    await boot();
    const frames: (() => void)[] = [];
    vi.stubGlobal('requestAnimationFrame', (fn: () => void) => frames.push(fn));
    const seen: string[] = [];
    const a: string[] = [];
    const offs = [s.perFrame(s.currentInput).subscribe((v) => seen.push(v)), s.perFrame(s.currentInput).subscribe((v) => a.push(v))];
    s.currentInput.set('leer');
    s.passNextAtOnce();
    s.currentInput.set('geladen');
    // Every view hears it at once; the frame that was asked for brings nothing again.
    expect(seen).toEqual(['', 'geladen']);
    expect(a).toEqual(['', 'geladen']);
    frames.splice(0).forEach((f) => f());
    expect(seen).toEqual(['', 'geladen']);
    // What follows waits for its frame again.
    s.currentInput.set('x');
    s.currentInput.set('xy');
    expect(seen).toEqual(['', 'geladen']);
    frames.splice(0).forEach((f) => f());
    expect(seen).toEqual(['', 'geladen', 'xy']);
    // A value that comes after the one passed at once, within the same frame, still comes with it.
    s.passNextAtOnce();
    s.currentInput.set('sofort');
    s.currentInput.set('danach');
    expect(seen).toEqual(['', 'geladen', 'xy', 'sofort']);
    frames.splice(0).forEach((f) => f());
    expect(seen).toEqual(['', 'geladen', 'xy', 'sofort', 'danach']);
    for (const off of offs) off();
    vi.unstubAllGlobals();
  });
});

describe('tools', () => {
  it('opens one "m-tool-" message after a user message and joins the next tool to it', async () => {
    await boot();
    s.addMessage('user', 'los');
    host.emit('tool-start', { id: 't1', tool: 'Read', input: { file_path: '/a.ts' } });
    host.emit('tool-start', { id: 't2', tool: 'Grep' });
    const list = get(s.messages);
    expect(list).toHaveLength(2);
    expect(list[1].id).toMatch(/^m-tool-\d+$/);
    expect(list[1].toolCalls?.map((c) => c.id)).toEqual(['t1', 't2']);
    expect(list[1].parts?.map((p) => p.type === 'tool' && p.call.tool)).toEqual(['Read', 'Grep']);
    // No active agent: the tool-call list stays empty.
    expect(get(s.toolCalls)).toEqual([]);
    expect(host.calls.filter((c) => c.cmd === 'get_tool_hints').map((c) => c.args)).toEqual([
      { tool: 'Read', command: '/a.ts' },
      { tool: 'Grep', command: undefined }
    ]);
    expect(get(s.currentTool)).toEqual({ tool: 'Grep', input: {} });
  });

  it('a tool end with an unknown id completes the newest running call but no message', async () => {
    await boot();
    host.emit('agent-started', { id: 'a' });
    host.emit('tool-start', { id: 't1', tool: 'Read' });
    host.emit('tool-start', { id: 't2', tool: 'Grep' });
    host.emit('tool-end', { id: 'zz', success: true, output: 'ok' });
    expect(get(s.toolCalls).map((c) => c.status)).toEqual(['running', 'completed']);
    expect(get(s.agents)[0].toolCalls.map((c) => c.status)).toEqual(['running', 'completed']);
    expect(get(s.messages)[0].toolCalls?.map((c) => c.status)).toEqual(['running', 'running']);
    expect(get(s.recentToolCalls).map((c) => c.id)).toEqual(['t2', 't1']);
  });

  it('a failed tool without output fires the hook only; a tool end without success counts as failed', async () => {
    await boot();
    host.emit('agent-started', { id: 'a' });
    host.emit('tool-start', { id: 't1', tool: 'Bash' });
    host.reset();
    host.emit('tool-end', { id: 't1', tool: 'Bash', output: '' });
    await settle();
    expect(host.commands()).toEqual(['fire_hook']);
    expect(get(s.toolCalls)[0].status).toBe('failed');
  });

  it('counts each hint of a tool start once, at the next successful tool end', async () => {
    const hints = [
      { id: 5, category: 'tip', title: 'A', content: 'a', tags: '', priority: 1 },
      { id: 6, category: 'tip', title: 'B', content: 'b', tags: '', priority: 1 }
    ];
    await boot({ script: { get_tool_hints: hints } });
    s.addMessage('user', 'los');
    host.emit('agent-started', { id: 'a' });
    host.emit('tool-start', { id: 't1', tool: 'Bash', input: { command: 'make' } });
    await settle();
    host.emit('tool-end', { id: 't1', success: false, output: '' });
    host.emit('tool-end', { id: 't1', success: true, output: 'ok' });
    host.emit('tool-end', { id: 't1', success: true, output: 'ok' });
    await settle();
    const hits = host.calls.filter((c) => c.cmd === 'track_knowledge_hit').map((c) => c.args);
    expect(hits).toEqual([{ id: 5 }, { id: 6 }]);
    expect(get(s.activeKnowledgeHints)).toEqual(hints);
    expect(get(s.messages).at(-1)?.knowledgeHints).toEqual(hints);
  });

  it('a known problem becomes an error monitor event', async () => {
    await boot({
      script: { detect_issue: { id: 'p1', name: 'Port belegt', description: 'Der Port ist belegt', new_approach: 'Anderen Port nehmen' } }
    });
    host.emit('tool-end', { id: 't9', tool: 'Bash', success: false, output: 'E'.repeat(300) });
    await settle();
    const e = get(s.monitorEvents).find((m) => m.type === 'error');
    expect(e?.summary).toBe('Bekanntes Problem: Port belegt');
    expect(e?.details).toEqual({
      patternId: 'p1', beschreibung: 'Der Port ist belegt', loesung: 'Anderen Port nehmen', toolId: 't9', tool: 'Bash',
      fehlerAuszug: 'E'.repeat(200)
    });
  });
});

describe('results and stops', () => {
  it('a result with cost 0 and no tokens leaves the totals alone and only reads the session back', async () => {
    await boot();
    s.currentSessionId.set('s');
    host.emit('claude-result', { cost: 0 });
    await settle();
    expect(get(s.sessionStats).messageCount).toBe(0);
    expect(host.calls).toEqual([{ cmd: 'get_session', args: { id: 's' } }]);
  });

  it('takes the result text when nothing was streamed and keeps the last context figures', async () => {
    await boot();
    s.currentSessionId.set('s');
    host.emit('agent-started', { id: 'a' });
    host.emit('claude-result', { text: 'Fertig.', model: 'claude-opus-4', tokens: { input: 100, output: 7 } });
    await settle();
    host.emit('claude-result', { tokens: { input: 0, output: 3 } });
    await settle();
    const m = get(s.messages)[0];
    expect(m).toMatchObject({ content: 'Fertig.', parts: [{ type: 'text', content: 'Fertig.' }], model: 'claude-opus-4' });
    expect(get(s.currentModel)).toBe('claude-opus-4');
    expect(get(s.contextUsage).inputTokens).toBe(100);
    expect(get(s.sessionStats)).toEqual({ totalTokensIn: 100, totalTokensOut: 10, totalCost: 0, messageCount: 2 });
    // A second result without a second turn changes no stored answer.
    expect(host.commands().filter((c) => c === 'save_message')).toHaveLength(1);
  });

  it.each([
    ['all-stopped', 'idle', [{ id: 't', status: 'running' }]],
    ['agents-stopped', 'idle', []]
  ])('%s stops every agent and ends the turn', async (event, phase, calls) => {
    await boot();
    host.emit('agent-started', { id: 'a' });
    host.emit('subagent-started', { id: 'b', parentAgentId: 'a' });
    host.emit('tool-start', { id: 't', tool: 'X' });
    host.emit(event);
    expect(get(s.agents).map((a) => a.status)).toEqual(['stopped', 'stopped']);
    expect(get(s.isProcessing)).toBe(false);
    expect(get(s.currentTool)).toBeNull();
    expect(get(s.processingPhase)).toBe(phase);
    expect(get(s.toolCalls).map(({ id, status }) => ({ id, status }))).toEqual(calls);
    host.emit('claude-text', { text: 'spät' });
    expect(get(s.messages)[0].content).toBe('');
  });
});

describe('a turn that ends without its result', () => {
  const saved = () => host.calls.filter((c) => c.cmd === 'save_message').map((c) => [c.args.message.session_id, c.args.message.content]);

  it.each([
    ['the bridge is gone', 'bridge-disconnected', { sessionIds: ['s1'] }, true],
    ['the bridge is gone (a host that names no session)', 'bridge-disconnected', null, true],
    ['the agent stops the turn', 'agent-stopped', { id: 'a1' }, false]
  ])('stores the partial answer marked as cut off when %s', async (_, event, payload, notice) => {
    await boot();
    s.currentSessionId.set('s1');
    s.addMessage('user', 'Erzähl mir alles');
    host.emit('agent-started', { id: 'a1', type: 'main', sessionId: 's1' });
    host.emit('claude-text', { text: 'Halb fer' });
    host.emit(event, payload);
    await settle();
    host.emit('claude-text', { text: 'tig' });
    const cut = `Halb fer\n\n${s.CUT_OFF_MARK}`;
    expect(saved()).toEqual([['s1', cut]]);
    const list = get(s.messages);
    expect(list[1]).toMatchObject({ role: 'assistant', content: cut, parts: [{ type: 'text', content: cut }] });
    expect(list.slice(2).map((m) => [m.role, m.content])).toEqual(notice ? [['system', s.CONNECTION_LOST]] : []);
    expect(get(s.isProcessing)).toBe(false);
    if (notice) expect(get(s.processingPhase)).toBe('idle');
  });

  it('a lost bridge stores the turn in its own session and tells the session on screen', async () => {
    await boot();
    s.currentSessionId.set('shown');
    host.emit('agent-started', { id: 'a1', type: 'main', sessionId: 'other' });
    host.emit('claude-text', { text: 'Für die andere' });
    host.emit('bridge-disconnected', { sessionIds: ['other'] });
    await settle();
    expect(saved()).toEqual([['other', `Für die andere\n\n${s.CUT_OFF_MARK}`]]);
    expect(get(s.messages).map((m) => [m.role, m.content])).toEqual([['system', s.CONNECTION_LOST]]);
  });

  it('a lost bridge while nothing runs, or before any text came, stores nothing', async () => {
    await boot();
    s.currentSessionId.set('s1');
    host.emit('bridge-disconnected', null);
    host.emit('agent-started', { id: 'a1', type: 'main' });
    host.emit('bridge-disconnected', null);
    await settle();
    expect(saved()).toEqual([]);
    expect(get(s.messages).map((m) => m.role)).toEqual(['assistant', 'system']);
    expect(get(s.isProcessing)).toBe(false);
  });
});

describe('results', () => {
  it.each([
    ['a failed turn after streamed text', 'Ich fange an', { error: true, text: '❌ Agent-Fehler: abgestürzt' }, 'Ich fange an\n\n❌ Agent-Fehler: abgestürzt'],
    ['a failed turn with nothing streamed', '', { error: true, text: '🔑 Nicht angemeldet' }, '🔑 Nicht angemeldet'],
    // A stream broken off and completed by a retry that did not stream: the result's text stands.
    ['a good turn whose stream fell short', 'Ich fange an', { text: 'Ich fange an und ende' }, 'Ich fange an und ende'],
    ['a good turn whose stream differs', 'Ich fange an', { text: 'Etwas ganz anderes' }, 'Etwas ganz anderes'],
    ['a good turn whose stream is the result', 'Ich fange an und ende', { text: 'Ich fange an und ende' }, 'Ich fange an und ende'],
    ['a good turn with nothing streamed', '', { text: 'Fertig.' }, 'Fertig.']
  ])('%s shows and stores the right text', async (_, streamed, result, content) => {
    await boot();
    s.currentSessionId.set('s1');
    host.emit('agent-started', { id: 'a1', type: 'main' });
    host.emit('tool-start', { id: 't1', tool: 'Read', input: {} });
    if (streamed) host.emit('claude-text', { text: streamed });
    host.emit('claude-result', { ...result, sessionId: 's1' });
    await settle();
    const m = get(s.messages)[0];
    expect(m.content).toBe(content);
    expect(m.parts?.filter((p) => p.type === 'text').map((p) => (p.type === 'text' ? p.content : '')).join('')).toBe(content);
    expect(host.calls.filter((c) => c.cmd === 'save_message').map((c) => [c.args.message.session_id, c.args.message.content])).toEqual([
      ['s1', content]
    ]);
  });

  it('turns sent one after the other answer in order, each into its own message', async () => {
    await boot();
    s.currentSessionId.set('s1');
    host.emit('agent-started', { id: 'm1', type: 'main', sessionId: 's1' });
    host.emit('agent-started', { id: 'm2', type: 'main', sessionId: 's1' });
    // A sub-agent of the running turn opens no turn of its own.
    host.emit('agent-started', { id: 'sub', type: 'Explore', sessionId: 's1' });
    host.emit('claude-text', { text: 'eins' });
    host.emit('claude-result', { sessionId: 's1' });
    host.emit('agent-stopped', { id: 'm1', sessionId: 's1' });
    host.emit('claude-text', { text: 'zwei' });
    host.emit('claude-result', { sessionId: 's1' });
    await settle();
    expect(get(s.messages).map((m) => [m.agentId, m.content])).toEqual([['m1', 'eins'], ['m2', 'zwei']]);
    expect(host.calls.filter((c) => c.cmd === 'save_message').map((c) => c.args.message.content)).toEqual(['eins', 'zwei']);
  });
});

describe('file changes', () => {
  it('records the change, makes a monitor event and offers the slide', async () => {
    await boot();
    host.emit('file-change', { toolId: 't', tool: 'Edit', filePath: '/src/app.RS', contentBefore: 'a\nb\nc', contentAfter: 'a' });
    await settle();
    expect(get(s.pendingChanges)).toEqual([
      expect.objectContaining({ toolId: 't', tool: 'Edit', filePath: '/src/app.RS', contentBefore: 'a\nb\nc', contentAfter: 'a' })
    ]);
    const e = get(s.monitorEvents)[0];
    expect([e.type, e.summary, e.details]).toEqual(['tool', 'Datei geaendert: app.RS', { toolId: 't', tool: 'Edit', filePath: '/src/app.RS', addedLines: -2 }]);
    const slide = host.calls.find((c) => c.cmd === 'presentation_send_slide_if_open')?.args.slide;
    expect(slide).toEqual({ type: 'file-edit', content: '', title: 'app.RS', language: 'rust', file_path: '/src/app.RS', before: 'a\nb\nc', after: 'a' });
    const saved = host.calls.find((c) => c.cmd === 'save_monitor_event')?.args.event;
    expect(Object.keys(saved)).toEqual(['id', 'timestamp', 'event_type', 'summary', 'details', 'agent_id', 'session_id', 'duration_ms', 'error']);
    expect(saved).toMatchObject({ event_type: 'tool', details: JSON.stringify(e.details), agent_id: null, session_id: null });
  });

  it.each([
    ['a.ts', 'typescript'], ['b.tsx', 'tsx'], ['x.zsh', 'bash'], ['c.yml', 'yaml'], ['Makefile', 'text'],
    ['dir.d/file', 'text'], ['README.MD', 'markdown'], ['n.nix', 'nix'], ['odd.toString', 'text']
  ])('languageForPath(%j) → %s', async (path, lang) => {
    const { stores } = await freshPage();
    expect(stores.languageForPath(path)).toBe(lang);
  });
});
