import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { Agent } from '../lib/bridge.js';
import { agentProgramPath, notLoggedInText } from '../lib/agent-program.js';
import { scriptedQuery, delta, result } from './scripted-query.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const tmp = () => fs.mkdtempSync(path.join(os.tmpdir(), 'twbr-'));

// `opts.host(payload)` plays the host's guard rails: it answers a
// permission-check with {behavior, message}, or with null to leave the call
// waiting. Without one every call is allowed.
function harness(turns, opts = {}) {
  const events = [];
  const env = { HOME: tmp(), XDG_STATE_HOME: opts.state ?? tmp() };
  const query = scriptedQuery(turns);
  const host = opts.host ?? (() => ({ behavior: 'allow' }));
  const agent = new Agent({
    query,
    env,
    ackTimeoutMs: opts.ackTimeoutMs ?? 2000,
    permissionTimeoutMs: opts.permissionTimeoutMs,
    followUpWaitMs: opts.followUpWaitMs,
    fetchImpl: opts.fetchImpl,
    send: (o) => {
      events.push(o);
      if (o.event === 'permission-check') {
        const a = host(o.payload);
        if (a) queueMicrotask(() => agent.handle({ command: 'permission-answer', toolId: o.payload.toolId, message: '', ...a }));
      }
      if (opts.onEvent) opts.onEvent(o, agent);
    },
  });
  const waitFor = async (pred, ms = 3000) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      const hit = events.find((e) => pred(e));
      if (hit) return hit;
      await new Promise((r) => setTimeout(r, 5));
    }
    throw new Error('nicht eingetroffen; bisher: ' + events.map((e) => e.event).join(','));
  };
  const count = (name) => events.filter((e) => e.event === name).length;
  const allStopped = (n) => waitFor(() => count('all-stopped') >= n);
  return { agent, events, env, query, waitFor, allStopped, names: () => events.map((e) => e.event), of: (n) => events.filter((e) => e.event === n).map((e) => e.payload) };
}

test('one turn: every SDK message maps to its event, the edit waits for the ack', async () => {
  const file = path.join(tmp(), 'a.txt');
  const editInput = { file_path: file, old_string: 'a', new_string: 'b' };
  let editRan = false;
  const h = harness(
    [
      async function* (ctx) {
        yield { type: 'system', subtype: 'init', session_id: 'sess-1', model: 'claude-x' };
        yield delta('Hal');
        yield delta('unterdrückt', 'tool-parent');
        yield delta('lo');
        yield { type: 'system', subtype: 'task_started', task_id: 'task-1', description: 'sucht', subagent_type: 'handlanger', session_id: 'sess-1' };
        await ctx.pre('Edit', editInput, 'tu-1');
        editRan = true;
        await ctx.post('Edit', editInput, 'tu-1', { ok: true });
        await ctx.pre('Bash', { command: 'false' }, 'tu-2');
        await ctx.failure('Bash', { command: 'false' }, 'tu-2', 'Exit 1');
        yield { type: 'system', subtype: 'task_notification', task_id: 'task-1', status: 'completed', summary: 'gefunden', session_id: 'sess-1' };
        yield result(0.25, 100, 40);
      },
    ],
    {
      onEvent: (o, agent) => {
        if (o.event === 'checkpoint-before') {
          assert.equal(editRan, false, 'the edit ran before the ack');
          setTimeout(() => agent.handle({ command: 'checkpoint-ack', id: 'req-9', toolId: o.payload.toolId }), 20);
        }
      },
    },
  );
  await h.agent.handle({ command: 'set-model', id: 'req-1', model: 'opus' });
  await h.agent.handle({ command: 'message', id: 'req-2', message: 'x'.repeat(150), context: 'KONTEXT' });
  await h.allStopped(1);
  assert.deepEqual(h.names(), [
    'agent-started', 'text', 'text', 'subagent-start', 'subagent-started', 'tool-start', 'permission-check',
    'checkpoint-before', 'checkpoint-after', 'tool-end', 'tool-start', 'permission-check', 'tool-end', 'subagent-stop',
    'subagent-stopped', 'result', 'agent-stopped', 'all-stopped',
  ]);
  for (const e of h.events) assert.ok(e.payload !== null && e.payload !== undefined, e.event);
  // Every event of the turn names its request, but the text deltas (hot path) and all-stopped.
  for (const e of h.events) {
    if (e.event === 'text' || e.event === 'all-stopped') assert.equal(e.payload.requestId, undefined, e.event);
    else assert.equal(e.payload.requestId, 'req-2', e.event);
  }
  const rid = { requestId: 'req-2' };
  assert.deepEqual(h.of('agent-started')[0], { id: 'main-1', type: 'main', task: 'x'.repeat(100), model: 'opus', ...rid });
  assert.deepEqual(h.of('text'), [{ text: 'Hal' }, { text: 'lo' }]);
  assert.deepEqual(h.of('subagent-started')[0], { id: 'task-1', parentAgentId: 'main-1', type: 'handlanger', task: 'sucht', depth: 1, model: 'claude-x', ...rid });
  assert.deepEqual(h.of('subagent-stopped')[0], { id: 'task-1', success: true, ...rid });
  assert.deepEqual(h.of('checkpoint-before')[0], { toolId: 'tu-1', tool: 'Edit', filePath: file, cwd: h.env.HOME, ...rid });
  assert.deepEqual(h.of('tool-end'), [
    { id: 'tu-1', tool: 'Edit', success: true, output: '{"ok":true}', ...rid },
    { id: 'tu-2', tool: 'Bash', success: false, output: 'Exit 1', ...rid },
  ]);
  // A good result carries no error key.
  assert.deepEqual(h.of('result')[0], { cost: 0.25, model: 'claude-x', text: 'fertig', tokens: { input: 101, output: 41 }, session_id: 'sess-1', ...rid });
  assert.deepEqual(h.of('agent-stopped')[0], { id: 'main-1', ...rid });
  // The context is the message's first text block; the query streams partial messages.
  const call = h.query.calls[0];
  assert.deepEqual(call.messages[0].message.content, [{ type: 'text', text: 'KONTEXT' }, { type: 'text', text: 'x'.repeat(150) }]);
  assert.equal(call.options.includePartialMessages, true);
  assert.equal(call.options.model, 'opus');
  assert.deepEqual(call.options.disallowedTools, ['Agent', 'Task']);
  assert.equal(call.options.cwd, h.env.HOME);
});

test('pictures: image blocks before the context and the text, for a waiting turn and after a session reset too', async () => {
  const png = { mediaType: 'image/png', data: 'iVBORw0KGgo=' };
  const jpeg = { mediaType: 'image/jpeg', data: '/9j/4A==' };
  const block = (i) => ({ type: 'image', source: { type: 'base64', media_type: i.mediaType, data: i.data } });
  const text = (t) => ({ type: 'text', text: t });
  const contentOf = (call, n = 0) => call.messages[n].message.content;

  let release;
  const gate = new Promise((r) => (release = r));
  const h = harness([
    async function* () { yield delta('A'); await gate; yield result(0.1, 1, 1, { session_id: 'sess-A' }); },
    async function* () { yield result(0.1, 1, 1, { session_id: 'sess-B' }); },
    // A vanished conversation: the turn goes again into a fresh query, pictures and all.
    async function* () {
      yield { type: 'result', subtype: 'error_during_execution', is_error: true, errors: ['gone'], startup_failure_reason: 'resume_target_not_found', session_id: 'x', modelUsage: {} };
    },
    async function* () { yield result(0.1, 1, 1, { session_id: 'sess-C' }); },
  ]);
  await h.agent.handle({ command: 'message', id: 'req-1', message: 'Was ist das?', context: 'KONTEXT', images: [png, jpeg], resumeSessionId: 'sess-A', cwd: '/' });
  await h.waitFor((e) => e.event === 'text');
  // Another session's turn waits for its own query.
  await h.agent.handle({ command: 'message', id: 'req-2', message: 'Und das?', images: [jpeg], resumeSessionId: 'sess-B', cwd: '/' });
  release();
  await h.allStopped(1);
  assert.deepEqual(contentOf(h.query.calls[0]), [block(png), block(jpeg), text('KONTEXT'), text('Was ist das?')]);
  assert.deepEqual(contentOf(h.query.calls[1]), [block(jpeg), text('Und das?')]);

  await h.agent.handle({ command: 'message', id: 'req-3', message: 'Noch einmal', images: [png], resumeSessionId: 'alt', cwd: '/' });
  await h.allStopped(2);
  assert.ok(h.names().includes('session-reset'));
  assert.equal(h.query.calls.length, 4);
  assert.deepEqual(contentOf(h.query.calls[2]), [block(png), text('Noch einmal')]);
  assert.deepEqual(contentOf(h.query.calls[3]), [block(png), text('Noch einmal')]);

  // A picture alone has no empty text block beside it; without pictures the text block stays even when empty.
  // Entries of another shape are left out.
  const turn = async function* () { yield result(0.01, 1, 1); };
  const g = harness([turn, turn, turn]);
  const cases = [
    [{ message: '', images: [png] }, [block(png)]],
    [{ message: '' }, [text('')]],
    [{ message: 'm', images: [{ mediaType: 'image/png' }, null, 'x', { data: 'AAAA' }, jpeg] }, [block(jpeg), text('m')]],
  ];
  for (const [i, [extra, content]] of cases.entries()) {
    await g.agent.handle({ command: 'message', id: `r-${i}`, cwd: '/', ...extra });
    await g.allStopped(i + 1);
    assert.deepEqual(contentOf(g.query.calls.at(-1), 0), content, JSON.stringify(extra));
  }
  assert.equal(g.of('agent-started')[0].task, '');
});

test('costs: a second turn adds only its share, so does a resumed turn after a restart', async () => {
  const state = tmp();
  const h = harness(
    [
      async function* () { yield delta('eins'); yield result(0.1, 10, 5); },
      async function* () { yield delta('zwei'); yield result(0.3, 30, 9); },
    ],
    { state },
  );
  await h.agent.handle({ command: 'message', id: 'req-1', message: 'a', cwd: '/' });
  await h.allStopped(1);
  await h.agent.handle({ command: 'message', id: 'req-2', message: 'b', resumeSessionId: 'sess-1', cwd: '/' });
  await h.allStopped(2);
  assert.equal(h.query.calls.length, 1, 'the second turn reuses the query');
  const [r1, r2] = h.of('result');
  assert.deepEqual([r1.cost, r1.tokens], [0.1, { input: 11, output: 6 }]);
  assert.ok(Math.abs(r2.cost - 0.2) < 1e-9);
  assert.deepEqual(r2.tokens, { input: 20, output: 4 });
  const file = path.join(state, 'tallowick', 'bridge-totals.json');
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);

  // A restarted daemon resumes: the transcript's total comes back first.
  const again = harness([async function* () { yield delta('drei'); yield result(0.5, 40, 12); }], { state });
  await again.agent.handle({ command: 'message', id: 'req-3', message: 'c', resumeSessionId: 'sess-1', cwd: '/' });
  await again.allStopped(1);
  assert.equal(again.query.calls[0].options.resume, 'sess-1');
  const r3 = again.of('result')[0];
  assert.ok(Math.abs(r3.cost - 0.2) < 1e-9);
  assert.deepEqual(r3.tokens, { input: 10, output: 3 });
  assert.deepEqual(again.of('text'), [{ text: 'drei' }]);
});

test('query reuse and restarts: resume id, mode, folder, context', async () => {
  const turn = async function* () { yield result(0.01, 1, 1); };
  const h = harness([turn, turn, turn, turn, turn]);
  const send = async (extra) => {
    const n = h.of('all-stopped').length;
    await h.agent.handle({ command: 'message', id: 'r', message: 'm', ...extra });
    await h.allStopped(n + 1);
  };
  await send({ cwd: '/' });
  await send({ cwd: '/' }); // fresh after its first turn: a new fresh query
  assert.equal(h.query.calls.length, 2);
  assert.ok(h.query.calls[0].closed);
  await h.agent.handle({ command: 'set-context', id: 'r', context: 'STICKY' });
  await h.agent.handle({ command: 'set-mode', id: 'r', mode: 'experten' });
  assert.deepEqual(h.of('mode-changed'), [{ mode: 'experten' }]);
  await send({ cwd: '/', resumeSessionId: 'sess-1', context: 'EIGENER' });
  await send({ cwd: '/tmp', resumeSessionId: 'sess-1' });
  const [, , third, fourth] = h.query.calls;
  assert.equal(h.query.calls.length, 4);
  assert.equal(third.options.resume, 'sess-1');
  // The context block goes once, in the user message: the message's own, else the standing one.
  assert.equal(third.options.systemPrompt, undefined);
  assert.deepEqual(third.messages[0].message.content, [{ type: 'text', text: 'EIGENER' }, { type: 'text', text: 'm' }]);
  assert.deepEqual(fourth.messages[0].message.content, [{ type: 'text', text: 'STICKY' }, { type: 'text', text: 'm' }]);
  assert.deepEqual(Object.keys(third.options.agents).length > 1, true);
  assert.equal(third.options.disallowedTools, undefined);
  assert.equal(fourth.options.cwd, '/tmp');
  await send({ cwd: '/tmp', resumeSessionId: 'sess-1' });
  assert.equal(h.query.calls.length, 4, 'same session, mode and folder: reused');
});

test('a message for another session mid-turn waits for the running turn, whose answer still arrives', async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  const h = harness([
    async function* () {
      yield { type: 'system', subtype: 'init', session_id: 'sess-A', model: 'claude-x' };
      yield delta('A1');
      await gate;
      yield delta('A2');
      yield result(0.1, 1, 1, { session_id: 'sess-A', result: 'Antwort A' });
    },
    async function* () { yield delta('B'); yield result(0.2, 2, 2, { session_id: 'sess-B', result: 'Antwort B' }); },
  ]);
  await h.agent.handle({ command: 'message', id: 'req-1', message: 'a', resumeSessionId: 'sess-A', cwd: '/', chatSessionId: 'A' });
  await h.waitFor((e) => e.event === 'text');
  await h.agent.handle({ command: 'message', id: 'req-2', message: 'b', resumeSessionId: 'sess-B', cwd: '/tmp', chatSessionId: 'B' });
  // B is taken at once, but A's query stays until A has its answer.
  await h.waitFor((e) => e.event === 'agent-started' && e.payload.requestId === 'req-2');
  await new Promise((r) => setTimeout(r, 30));
  assert.equal(h.query.calls.length, 1);
  assert.equal(h.query.calls[0].closed, false);
  release();
  await h.allStopped(1);
  assert.deepEqual(h.names(), ['agent-started', 'text', 'agent-started', 'turn-waiting', 'text', 'result', 'agent-stopped', 'text', 'result', 'agent-stopped', 'all-stopped']);
  assert.deepEqual(h.of('turn-waiting'), [{ waitingFor: 'req-1', requestId: 'req-2' }]);
  assert.deepEqual(h.of('result').map((r) => [r.requestId, r.text, r.session_id]), [['req-1', 'Antwort A', 'sess-A'], ['req-2', 'Antwort B', 'sess-B']]);
  assert.deepEqual(h.of('text').map((t) => t.text), ['A1', 'A2', 'B']);
  assert.equal(h.query.calls.length, 2);
  assert.equal(h.query.calls[0].closed, true);
  assert.deepEqual([h.query.calls[1].options.resume, h.query.calls[1].options.cwd], ['sess-B', '/tmp']);
});

test('new conversations of two chats never share a query; of the same chat they do before the first answer', async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  const h = harness([
    async function* () { await gate; yield result(0.1, 1, 1, { session_id: 'neu-A' }); },
    async function* () { yield result(0.1, 1, 1, { session_id: 'neu-A' }); },
    async function* () { yield result(0.1, 1, 1, { session_id: 'neu-B' }); },
  ]);
  await h.agent.handle({ command: 'message', id: 'req-1', message: 'a1', cwd: '/', chatSessionId: 'A' });
  await h.agent.handle({ command: 'message', id: 'req-2', message: 'a2', cwd: '/', chatSessionId: 'A' });
  await h.agent.handle({ command: 'message', id: 'req-3', message: 'b', cwd: '/', chatSessionId: 'B' });
  await new Promise((r) => setTimeout(r, 30));
  assert.equal(h.query.calls.length, 1);
  release();
  await h.allStopped(1);
  assert.equal(h.query.calls.length, 2);
  assert.deepEqual(h.query.calls[0].messages.map((m) => m.message.content.at(-1).text), ['a1', 'a2']);
  assert.deepEqual(h.query.calls[1].messages.map((m) => m.message.content.at(-1).text), ['b']);
  assert.deepEqual(h.of('result').map((r) => [r.requestId, r.session_id]), [['req-1', 'neu-A'], ['req-2', 'neu-A'], ['req-3', 'neu-B']]);
});

test('stop ends the turns that wait for another query before they start', async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  const h = harness([async function* () { await gate; yield result(0.1, 1, 1); }]);
  await h.agent.handle({ command: 'message', id: 'req-1', message: 'a', resumeSessionId: 'sess-A', cwd: '/' });
  await h.agent.handle({ command: 'message', id: 'req-2', message: 'b', resumeSessionId: 'sess-B', cwd: '/' });
  await h.agent.handle({ command: 'stop', id: 'req-3' });
  assert.deepEqual(h.names(), ['agent-started', 'agent-started', 'turn-waiting', 'agent-stopped', 'all-stopped']);
  assert.deepEqual(h.of('agent-stopped')[0], { id: 'main-2', requestId: 'req-2' });
  assert.equal(h.query.calls[0].interrupted, 1);
  release();
  await h.allStopped(2);
  assert.equal(h.query.calls.length, 1, 'the stopped turn never started');
  assert.equal(h.of('result')[0].requestId, 'req-1');
});

test('a checkpoint stands only for a tool call that ran: denied and cut-off edits are cancelled', async () => {
  const write = (id) => ({ file_path: `/tmp/${id}.txt`, content: 'x' });
  const h = harness(
    [
      async function* (ctx) {
        // Refused before any checkpoint is taken; the permission callback hears the same.
        await ctx.pre('Write', write('tu-0'), 'tu-0');
        await ctx.ask('Write', write('tu-0'), 'tu-0');
        // Ran: before and after.
        await ctx.pre('Edit', write('tu-2'), 'tu-2');
        await ctx.post('Edit', write('tu-2'), 'tu-2', {});
        // Never ran: the turn ends first.
        await ctx.pre('Write', write('tu-3'), 'tu-3');
        yield result(0, 0, 0);
      },
      async function* (ctx) {
        await ctx.pre('Edit', write('tu-4'), 'tu-4');
        throw new Error('Claude Code process exited with code 1');
      },
    ],
    {
      host: (p) => (p.toolId === 'tu-0' ? { behavior: 'deny', message: 'nein' } : { behavior: 'allow' }),
      onEvent: (o, agent) => o.event === 'checkpoint-before' && agent.handle({ command: 'checkpoint-ack', toolId: o.payload.toolId }),
    },
  );
  await h.agent.handle({ command: 'message', id: 'req-1', message: 'm', cwd: '/' });
  await h.allStopped(1);
  const names = h.names();
  assert.ok(!h.of('checkpoint-before').some((c) => c.toolId === 'tu-0'), 'a refused call takes no checkpoint');
  assert.deepEqual(h.of('tool-end')[0], { id: 'tu-0', tool: 'Write', success: false, refused: true, output: 'nein', requestId: 'req-1' });
  assert.equal(h.of('permission-check').filter((p) => p.toolId === 'tu-0').length, 1, 'asked once for both doors');
  assert.deepEqual(h.of('checkpoint-cancel'), [{ toolId: 'tu-3', requestId: 'req-1' }]);
  // The turn's end cancels before the result.
  assert.equal(names.lastIndexOf('checkpoint-cancel'), names.indexOf('result') - 1);
  await h.agent.handle({ command: 'message', id: 'req-2', message: 'm', cwd: '/' });
  await h.allStopped(2);
  assert.deepEqual(h.of('checkpoint-cancel')[1], { toolId: 'tu-4', requestId: 'req-2' });
  assert.equal(h.of('result')[1].error, true);
});

test('permissions: every call asks the host once; its answer, a stop, a lost connection or the time bound decide', async () => {
  const outs = [];
  const answers = [];
  const deny = { behavior: 'deny', message: 'Vom Benutzer abgelehnt. Begründung: lieber nicht' };
  let stopNow = null;
  const h = harness(
    [
      async function* (ctx) {
        // Refused: the hook says so, the callback hears the same without a second question.
        outs.push(await ctx.pre('Bash', { command: 'rm x' }, 'tu-1'));
        answers.push(await ctx.ask('Bash', { command: 'rm x' }, 'tu-1'));
        // Allowed, from a sub-agent.
        outs.push(await ctx.pre('Bash', { command: 'ls' }, 'tu-2', { extra: { agent_id: 'sub-7' } }));
        answers.push(await ctx.ask('Bash', { command: 'ls' }, 'tu-2'));
        // Waits until the time bound.
        outs.push(await ctx.pre('Bash', { command: 'sleep 1' }, 'tu-3'));
        // Waits until the SDK aborts the call.
        const ac = new AbortController();
        setTimeout(() => ac.abort(), 30);
        outs.push(await ctx.pre('Bash', { command: 'sleep 2' }, 'tu-4', { signal: ac.signal }));
        yield result(0, 0, 0);
      },
      async function* (ctx) {
        stopNow();
        outs.push(await ctx.pre('Bash', { command: 'sleep 3' }, 'tu-5'));
        yield result(0, 0, 0);
      },
    ],
    {
      permissionTimeoutMs: 60,
      host: (p) => (p.toolId === 'tu-1' ? deny : p.toolId === 'tu-2' ? { behavior: 'allow' } : null),
    },
  );
  await h.agent.handle({ command: 'message', id: 'r', message: 'm', cwd: '/w' });
  await h.allStopped(1);
  const checks = h.of('permission-check');
  assert.deepEqual(checks.map((c) => c.toolId), ['tu-1', 'tu-2', 'tu-3', 'tu-4']);
  assert.deepEqual(checks[0], { toolId: 'tu-1', tool: 'Bash', input: { command: 'rm x' }, cwd: '/w', agentId: null, mode: 'default', requestId: 'r' });
  assert.equal(checks[1].agentId, 'sub-7');
  const denied = (reason) => ({ hookSpecificOutput: { hookEventName: 'PreToolUse', permissionDecision: 'deny', permissionDecisionReason: reason } });
  assert.deepEqual(outs[0], denied(deny.message));
  assert.deepEqual(answers[0], { behavior: 'deny', message: deny.message });
  assert.equal(outs[1].hookSpecificOutput.permissionDecision, 'allow');
  assert.deepEqual(answers[1], { behavior: 'allow', updatedInput: { command: 'ls' } });
  assert.deepEqual(outs[2], denied('Abgelehnt: 0 Minuten ohne Entscheidung.'));
  assert.deepEqual(outs[3], denied('Abgebrochen: der Turn wurde gestoppt, bevor du entschieden hast.'));
  // The host learns of each call that stopped waiting on the bridge's side.
  assert.deepEqual(h.of('permission-cancel').map((c) => c.toolId), ['tu-3', 'tu-4']);
  const ends = h.of('tool-end');
  assert.deepEqual(ends[0], { id: 'tu-1', tool: 'Bash', success: false, refused: true, output: deny.message, requestId: 'r' });
  assert.deepEqual(ends.map((e) => e.id), ['tu-1', 'tu-3', 'tu-4']);
  assert.deepEqual(h.of('monitor')[0], {
    type: 'tool', summary: 'Bash abgelehnt', details: { tool: 'Bash', input: { command: 'rm x' } }, agentId: null, durationMs: 0, error: deny.message, requestId: 'r',
  });

  // The stop button refuses a waiting call at once.
  stopNow = () => setTimeout(() => h.agent.handle({ command: 'stop', id: 's' }), 20);
  await h.agent.handle({ command: 'set-permission-mode', id: 'r', mode: 'bypassPermissions' });
  await h.agent.handle({ command: 'message', id: 'r2', message: 'm', cwd: '/w' });
  await h.waitFor((e) => e.event === 'tool-end' && e.payload.id === 'tu-5');
  assert.deepEqual(outs[4], denied('Abgebrochen: der Turn wurde gestoppt, bevor du entschieden hast.'));
  assert.equal(h.of('permission-check').at(-1).mode, 'bypassPermissions');
  // bypassPermissions runs the SDK as acceptEdits; the gate is a hook that refuses when it fails.
  for (const c of h.query.calls) assert.notEqual(c.options.permissionMode, 'bypassPermissions');
  const gate = h.query.calls[0].options.hooks.PreToolUse[0];
  assert.equal(gate.onFailure, 'block');
  assert.ok(gate.timeout > 0);
});

test('permissions: a connection that goes refuses its waiting calls; with nobody to ask a call is refused', async () => {
  const outs = [];
  const origin = {};
  const h = harness(
    [
      async function* (ctx) {
        setTimeout(() => h.agent.dropOrigin(origin), 20);
        outs.push(await ctx.pre('Write', { file_path: '/w/a' }, 'tu-1'));
        yield result(0, 0, 0);
      },
    ],
    { host: () => null },
  );
  await h.agent.handle({ command: 'message', id: 'r', message: 'm', cwd: '/w' }, origin);
  await h.waitFor((e) => e.event === 'tool-end');
  assert.equal(outs[0].hookSpecificOutput.permissionDecisionReason, 'Abgebrochen: die Verbindung zu Tallowick ist verloren gegangen.');

  const lonely = new Agent({ query: scriptedQuery([async function* (ctx) { outs.push(await ctx.pre('Bash', { command: 'ls' }, 'tu-9')); yield result(0, 0, 0); }]), env: { HOME: tmp(), XDG_STATE_HOME: tmp() }, send: () => false });
  await lonely.handle({ command: 'message', id: 'r', message: 'm', cwd: '/w' });
  for (let i = 0; i < 100 && outs.length < 2; i++) await new Promise((r) => setTimeout(r, 5));
  assert.match(outs[1].hookSpecificOutput.permissionDecisionReason, /kein Tallowick-Fenster/);
});

test('monitor figures: one api event per model answer with its time and usage, retries and failures as errors', async () => {
  const answer = (id, block, usage) => ({
    type: 'assistant', parent_tool_use_id: null, session_id: 'sess-1',
    message: { id, model: 'claude-x', content: [block], usage },
  });
  const start = (id) => ({ type: 'stream_event', parent_tool_use_id: null, session_id: 'sess-1', event: { type: 'message_start', message: { id } } });
  const h = harness([
    async function* () {
      yield start('msg-1');
      await new Promise((r) => setTimeout(r, 30));
      // One answer in two messages, one per block.
      yield answer('msg-1', { type: 'text', text: 'a' }, { input_tokens: 10, output_tokens: 2 });
      yield answer('msg-1', { type: 'tool_use', id: 'tu-1', name: 'Read', input: {} }, { input_tokens: 10, output_tokens: 5 });
      yield { type: 'system', subtype: 'api_retry', attempt: 1, max_retries: 10, retry_delay_ms: 500, error_status: 529, error: 'overloaded', session_id: 'sess-1' };
      yield answer('msg-2', { type: 'text', text: 'b' }, { input_tokens: 20, output_tokens: 3 });
      yield result(0, 0, 0);
    },
  ]);
  await h.agent.handle({ command: 'message', id: 'r', message: 'm', cwd: '/' });
  await h.allStopped(1);
  const api = h.of('monitor').filter((e) => e.type === 'api');
  assert.deepEqual(api.map((e) => e.details.messageId), ['msg-1', 'msg-2']);
  assert.ok(api[0].durationMs >= 25, `${api[0].durationMs} ms`);
  assert.equal(api[0].details.inputTokens, 10);
  assert.equal(api[0].summary, 'API-Antwort (claude-x)');
  const errors = h.of('monitor').filter((e) => e.type === 'error');
  assert.equal(errors.length, 1);
  assert.match(errors[0].summary, /API überlastet.*1\/10/);
  assert.deepEqual(h.of('agent-retry'), [{ attempt: 1, maxRetries: 10, delayMs: 500, status: 529, reason: 'API überlastet', requestId: 'r' }]);
});

test('nothing of a turn is lost: an answer whose program went away is kept and handed over; a follow-up answer names its chat', async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  const delivered = new Set(['A']);
  const events = [];
  const query = scriptedQuery([
    async function* () {
      yield { type: 'system', subtype: 'init', session_id: 'sess-1', model: 'claude-x' };
      await gate;
      yield result(0.5, 10, 20, { result: 'Die ganze Antwort' });
      // The agent goes on by itself: a background sub-agent finished.
      yield result(0.7, 12, 25, { result: 'Nachtrag des Helfers' });
    },
  ]);
  const agent = new Agent({
    query,
    env: { HOME: tmp(), XDG_STATE_HOME: tmp() },
    send: (o, to) => {
      if (to != null && !delivered.has(to)) return false;
      events.push([to, o]);
      return true;
    },
  });
  await agent.handle({ command: 'message', id: 'r1', message: 'm', cwd: '/', chatSessionId: 'chat-1' }, 'A');
  // The program quits mid-answer.
  delivered.delete('A');
  agent.dropOrigin('A');
  release();
  for (let i = 0; i < 100 && agent.kept.length < 2; i++) await new Promise((r) => setTimeout(r, 5));
  assert.deepEqual(agent.kept.map((k) => [k.chatSessionId, k.result.text, k.result.followUp ?? false]), [
    ['chat-1', 'Die ganze Antwort', false],
    ['chat-1', 'Nachtrag des Helfers', true],
  ]);
  assert.equal(agent.kept[0].result.session_id, 'sess-1');
  assert.equal(agent.kept[0].result.cost, 0.5);
  // The next program gets them on connecting, until it confirms each.
  delivered.add('B');
  agent.handOverKept('B');
  agent.handOverKept('B');
  const handed = events.filter(([to, o]) => to === 'B' && o.event === 'kept-result').map(([, o]) => o.payload);
  assert.equal(handed.length, 4);
  await agent.handle({ command: 'kept-result-ack', keptId: handed[0].keptId }, 'B');
  assert.deepEqual(agent.kept.map((k) => k.result.text), ['Nachtrag des Helfers']);

  // With the program there, a follow-up answer goes to it, naming its chat and no request.
  const h = harness([
    async function* () {
      yield result(0.1, 1, 1, { result: 'Zwischenstand' });
      yield result(0.2, 2, 2, { result: 'Fertig nach dem Helfer' });
    },
  ]);
  await h.agent.handle({ command: 'message', id: 'r7', message: 'm', cwd: '/', chatSessionId: 'chat-7' });
  await h.waitFor((e) => e.event === 'result' && e.payload.followUp);
  assert.deepEqual(h.of('result').map((r) => [r.requestId, r.chatSessionId, r.followUp, r.text]), [
    ['r7', 'chat-7', undefined, 'Zwischenstand'],
    [undefined, 'chat-7', true, 'Fertig nach dem Helfer'],
  ]);
  assert.equal(h.of('agent-stopped').length, 1);
});

test('a sub-agent at work in the background keeps its query for the answer the agent owes; another session\'s turn waits for it', async () => {
  const started = { type: 'system', subtype: 'task_started', task_id: 'bg-1', description: 'sucht', subagent_type: 'handlanger', is_backgrounded: true, session_id: 'sess-1' };
  const ended = { type: 'system', subtype: 'task_notification', task_id: 'bg-1', status: 'completed', summary: 'gefunden', session_id: 'sess-1' };
  for (const followsUp of [true, false]) {
    let release;
    const gate = new Promise((r) => (release = r));
    const h = harness([
      async function* () {
        yield { type: 'system', subtype: 'init', session_id: 'sess-1', model: 'claude-x' };
        yield started;
        yield result(0.1, 1, 1, { result: 'Der Helfer sucht noch.' });
        await gate;
        yield ended;
        // Without a follow-up the query stays quiet: the waiting turn goes on after the bound.
        if (followsUp) yield result(0.3, 2, 2, { result: 'Nachtrag des Helfers' });
        await new Promise(() => {});
      },
      async function* () { yield result(0.2, 1, 1, { result: 'Antwort für B', session_id: 'sess-B' }); },
    ], { followUpWaitMs: 200 });
    await h.agent.handle({ command: 'message', id: 'rA', message: 'a', cwd: '/', chatSessionId: 'chat-A' });
    await h.waitFor((e) => e.event === 'result' && e.payload.requestId === 'rA');
    await h.agent.handle({ command: 'message', id: 'rB', message: 'b', resumeSessionId: 'sess-B', cwd: '/', chatSessionId: 'chat-B' });
    assert.deepEqual(h.of('turn-waiting'), [{ waitingFor: 'rA', requestId: 'rB' }], String(followsUp));
    await new Promise((r) => setTimeout(r, 50));
    assert.equal(h.query.calls.length, 1, 'the helper\'s query was closed under it');
    release();
    await h.waitFor((e) => e.event === 'result' && e.payload.requestId === 'rB', 3000);
    const answers = h.of('result').map((r) => [r.requestId, r.chatSessionId, r.followUp ?? false, r.text]);
    assert.deepEqual(answers, [
      ['rA', 'chat-A', false, 'Der Helfer sucht noch.'],
      ...(followsUp ? [[undefined, 'chat-A', true, 'Nachtrag des Helfers']] : []),
      ['rB', 'chat-B', false, 'Antwort für B'],
    ], String(followsUp));
    assert.equal(h.query.calls[0].closed, true);
  }
});

test('cancel-turn: a waiting turn never starts, a running one is interrupted', async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  const h = harness([async function* () { await gate; yield result(0, 0, 0); }]);
  await h.agent.handle({ command: 'message', id: 'r1', message: 'a', resumeSessionId: 'sess-A', cwd: '/' });
  await h.agent.handle({ command: 'message', id: 'r2', message: 'b', resumeSessionId: 'sess-B', cwd: '/' });
  await h.agent.handle({ command: 'cancel-turn', requestId: 'r2' });
  assert.deepEqual(h.of('agent-stopped'), [{ id: 'main-2', requestId: 'r2' }]);
  await h.agent.handle({ command: 'cancel-turn', requestId: 'r1' });
  assert.equal(h.query.calls[0].interrupted, 1);
  release();
  await h.allStopped(1);
  assert.equal(h.query.calls.length, 1, 'the cancelled turn never started');
});

test('the ack is bounded: without it the edit runs after the wait, with a warning', async () => {
  const started = Date.now();
  let waited = 0;
  const h = harness(
    [async function* (ctx) {
      await ctx.pre('Write', { file_path: '/tmp/x' }, 'tu-1');
      waited = Date.now() - started;
      yield result(0, 0, 0);
    }],
    { ackTimeoutMs: 150 },
  );
  await h.agent.handle({ command: 'message', id: 'r', message: 'm', cwd: '/' });
  await h.allStopped(1);
  assert.ok(waited >= 140, `waited ${waited} ms`);
  const warn = h.of('monitor')[0];
  assert.equal(warn.type, 'warning');
  assert.equal(warn.details.filePath, '/tmp/x');
});

// A failed answer's text: a German sentence holding `hint`, then the agent's own words.
const failed = (hint, cause) =>
  new RegExp(`^❌ Agent-Fehler: [^]*${hint}[^]* Meldung des Agenten: ${cause.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);

test('no turn hangs: a crash mid-answer, a failed result, no login, a vanished resume target', async () => {
  const login = notLoggedInText();
  // The text names what works here: `make login` in this source tree and the bundled program.
  assert.match(login, /`make login`/);
  assert.ok(login.includes(path.resolve(here, '..', '..')), login);
  const program = agentProgramPath();
  if (program) assert.ok(login.includes(program), login);
  assert.match(login, /ANTHROPIC_API_KEY/);
  const noLogin = { type: 'result', subtype: 'success', is_error: true, result: 'Not logged in · Please run /login', session_id: 's9', total_cost_usd: 0, modelUsage: {} };
  const cases = [
    // The agent program dies while it streams its answer.
    [async function* () {
      yield { type: 'system', subtype: 'init', session_id: 's9', model: 'claude-x' };
      yield delta('Ich fange an');
      throw new Error('Claude Code process terminated by signal SIGKILL');
    }, failed('unerwartet beendet', 'Claude Code process terminated by signal SIGKILL'), 's9'],
    [async function* () { throw new Error('kaputt'); }, failed('mit einem Fehler geantwortet', 'kaputt'), undefined],
    [async function* () { yield { type: 'result', subtype: 'error_during_execution', is_error: true, errors: ['Repeated 529 Overloaded errors'], session_id: 's9', total_cost_usd: 3, modelUsage: {} }; }, failed('überlastet', 'Repeated 529 Overloaded errors'), 's9'],
    [async function* () { throw new Error('Claude Code process exited with code 143'); }, failed('von außen beendet', 'Claude Code process exited with code 143'), undefined],
    [async function* () {
      yield { type: 'system', subtype: 'init', session_id: 's9', model: 'claude-x' };
      yield { type: 'assistant', error: 'authentication_failed', message: { content: [] }, parent_tool_use_id: null, session_id: 's9' };
      yield noLogin;
    }, login, undefined],
    // As the SDK does it: the error result, then the query throws.
    [async function* () {
      yield { type: 'system', subtype: 'init', session_id: 's9', model: 'claude-x' };
      yield noLogin;
      throw new Error('Claude Code returned an error result: Not logged in · Please run /login');
    }, login, undefined],
    [async function* () { throw new Error('Invalid API key · Please run /login'); }, login, undefined],
  ];
  for (const [turn, text, sessionId] of cases) {
    const h = harness([turn]);
    await h.agent.handle({ command: 'message', id: 'req-4', message: 'm', cwd: '/' });
    await h.allStopped(1);
    assert.equal(h.of('result').length, 1, text);
    const r = h.of('result')[0];
    if (text instanceof RegExp) {
      assert.match(r.text, text);
      // The failure is also one error of the monitor's.
      assert.equal(h.of('monitor').filter((e) => e.type === 'error').length, 1, r.text);
    } else {
      assert.equal(r.text, text);
    }
    assert.equal(r.error, true);
    assert.equal(r.session_id, sessionId, text);
    assert.equal(r.requestId, 'req-4');
    assert.equal(r.cost, 0);
    assert.deepEqual(r.tokens, { input: 0, output: 0 });
    assert.deepEqual(h.names().slice(-3), ['result', 'agent-stopped', 'all-stopped']);
    assert.deepEqual(h.of('agent-stopped'), [{ id: 'main-1', requestId: 'req-4' }]);
  }
  // The agent program cannot even be started.
  const events = [];
  const broken = new Agent({ query: () => { throw new Error('spawn claude ENOENT'); }, env: { HOME: tmp(), XDG_STATE_HOME: tmp() }, send: (o) => events.push(o) });
  await broken.handle({ command: 'message', id: 'req-5', message: 'm', cwd: '/' });
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(events.map((e) => e.event), ['agent-started', 'monitor', 'result', 'agent-stopped', 'all-stopped']);
  assert.match(events[2].payload.text, failed('nicht erreichbar|mit einem Fehler', 'spawn claude ENOENT'));
  assert.equal(events[2].payload.error, true);

  // A good answer that talks about keys stays the answer.
  const ok = harness([async function* () { yield result(0.1, 1, 1, { result: 'Ein invalid API key heißt: neu anmelden.' }); }]);
  await ok.agent.handle({ command: 'message', id: 'r', message: 'm', cwd: '/' });
  await ok.allStopped(1);
  assert.equal(ok.of('result')[0].text, 'Ein invalid API key heißt: neu anmelden.');
  assert.equal(ok.of('result')[0].error, undefined);

  const h = harness([
    async function* () { yield { type: 'result', subtype: 'error_during_execution', is_error: true, errors: ['gone'], startup_failure_reason: 'resume_target_not_found', session_id: 'x', modelUsage: {} }; },
    async function* () { yield delta('neu'); yield result(0.1, 1, 1, { session_id: 'sess-2' }); },
  ]);
  await h.agent.handle({ command: 'message', id: 'r', message: 'm', resumeSessionId: 'alt', cwd: '/' });
  await h.allStopped(1);
  assert.deepEqual(h.names(), ['agent-started', 'session-reset', 'text', 'result', 'agent-stopped', 'all-stopped']);
  assert.equal(h.query.calls[1].options.resume, undefined);
  assert.equal(h.of('result')[0].session_id, 'sess-2');
});

test('the SDK is loaded with the first turn, once; a failed load fails that turn and the next one loads again', async () => {
  const events = [];
  const query = scriptedQuery([async function* () { yield delta('da'); yield result(0.1, 1, 1); }]);
  let loads = 0;
  const agent = new Agent({
    loadQuery: async () => {
      loads += 1;
      if (loads === 1) throw new Error('Cannot find package');
      return query;
    },
    env: { HOME: tmp(), XDG_STATE_HOME: tmp() },
    send: (o) => events.push(o),
  });
  await agent.handle({ command: 'set-model', id: 'r0', model: 'opus' });
  assert.equal(loads, 0, 'loaded before any turn');
  await agent.handle({ command: 'message', id: 'r1', message: 'm', cwd: '/' });
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(events.map((e) => e.event), ['agent-started', 'monitor', 'result', 'agent-stopped', 'all-stopped']);
  assert.match(events[2].payload.text, failed('mit einem Fehler', 'Cannot find package'));
  assert.equal(events[2].payload.error, true);
  events.length = 0;
  await agent.handle({ command: 'message', id: 'r2', message: 'm', cwd: '/' });
  const end = Date.now() + 3000;
  while (Date.now() < end && events.filter((e) => e.event === 'result').length < 1) await new Promise((r) => setTimeout(r, 5));
  assert.equal(loads, 2);
  assert.equal(events.find((e) => e.event === 'text')?.payload.text, 'da');
});

test('stop interrupts and always ends with all-stopped; setters reach the running query', async () => {
  const h = harness([async function* () { yield result(0, 0, 0); }]);
  await h.agent.handle({ command: 'stop', id: 'r', message: '' });
  assert.deepEqual(h.names(), ['all-stopped']);
  await h.agent.handle({ command: 'message', id: 'r', message: 'm', cwd: '/' });
  await h.allStopped(2);
  await h.agent.handle({ command: 'stop', id: 'r', message: '' });
  await h.agent.handle({ command: 'set-model', id: 'r', model: 'haiku' });
  await h.agent.handle({ command: 'set-mcp-servers', id: 'r', servers: { fs: { command: 'npx' } } });
  const call = h.query.calls[0];
  assert.equal(call.interrupted, 1);
  assert.deepEqual(call.models, ['haiku']);
  assert.deepEqual(call.servers, { fs: { command: 'npx' } });
});

test('local query: NDJSON chunks from a local server, no model, unreachable', async () => {
  let body = null;
  const server = http.createServer((req, res) => {
    let b = '';
    req.on('data', (d) => (b += d));
    req.on('end', () => {
      body = JSON.parse(b);
      res.write(JSON.stringify({ message: { content: 'Gu' } }) + '\n');
      setTimeout(() => res.end(JSON.stringify({ message: { content: 'ten Tag' } }) + '\n' + JSON.stringify({ done: true }) + '\n'), 20);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const endpoint = `http://127.0.0.1:${server.address().port}`;
  try {
    const h = harness([]);
    await h.agent.handle({ command: 'local-query', id: 'r', message: 'hi' });
    assert.deepEqual(h.of('local-result'), [{ error: 'Kein lokales Modell gesetzt' }]);
    await h.agent.handle({ command: 'set-ollama-config', id: 'r', endpoint, model: 'llama' });
    await h.agent.handle({ command: 'local-query', id: 'r', message: 'hi' });
    assert.deepEqual(body, { model: 'llama', messages: [{ role: 'user', content: 'hi' }], stream: true });
    assert.deepEqual(h.of('local-text'), [{ text: 'Gu' }, { text: 'ten Tag' }]);
    assert.deepEqual(h.of('local-result')[1], { model: 'llama', text: 'Guten Tag' });
  } finally {
    server.close();
  }
  const h = harness([]);
  await h.agent.handle({ command: 'set-ollama-config', id: 'r', endpoint, model: 'llama' });
  await h.agent.handle({ command: 'local-query', id: 'r', message: 'hi' });
  assert.match(h.of('local-result')[0].error, new RegExp(`^Lokales Modell nicht erreichbar: ${endpoint} \\(.+\\)$`));
});

test('daemon: stale socket replaced, 0600, pid file without following links, ready per connection, events to their sender, SIGTERM cleans up', async () => {
  const dir = tmp();
  const sock = path.join(dir, 'b.sock');
  const pid = path.join(dir, 'b.pid');
  const victim = path.join(dir, 'victim');
  fs.writeFileSync(victim, 'bleibt');
  fs.symlinkSync(victim, pid);
  fs.writeFileSync(sock, 'alt');
  const turn = [{ delta: 'hallo' }, { result: [0.1, 1, 1] }];
  fs.writeFileSync(path.join(dir, 'scenario.json'), JSON.stringify([turn, turn, turn]));
  const child = spawn(process.execPath, [path.join(here, 'scripted-bridge.mjs'), '--socket', sock, '--pid-file', pid], {
    env: { ...process.env, HOME: dir, XDG_STATE_HOME: dir, TW_SCRIPT: path.join(dir, 'scenario.json') },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  try {
    const end = Date.now() + 5000;
    while (!(fs.existsSync(pid) && !fs.lstatSync(pid).isSymbolicLink()) && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    assert.equal(fs.readFileSync(pid, 'utf8').trim(), String(child.pid));
    assert.equal(fs.readFileSync(victim, 'utf8'), 'bleibt');
    assert.ok(fs.statSync(sock).isSocket());
    assert.equal(fs.statSync(sock).mode & 0o777, 0o600);
    assert.equal(fs.statSync(pid).mode & 0o777, 0o600);
    const connect = () => new Promise((resolve) => {
      const c = net.connect(sock);
      c.lines = [];
      let buf = '';
      c.on('data', (d) => {
        buf += d;
        let nl;
        while ((nl = buf.indexOf('\n')) >= 0) {
          c.lines.push(JSON.parse(buf.slice(0, nl)));
          buf = buf.slice(nl + 1);
        }
      });
      c.on('connect', () => resolve(c));
    });
    const until = async (pred) => {
      const stop = Date.now() + 5000;
      while (!pred() && Date.now() < stop) await new Promise((r) => setTimeout(r, 10));
      assert.ok(pred());
    };
    const a = await connect();
    await until(() => a.lines.length === 1);
    const b = await connect();
    await until(() => b.lines.length === 1);
    assert.deepEqual(a.lines[0], { type: 'event', event: 'ready', payload: {} });
    const stops = (c) => c.lines.filter((l) => l.event === 'all-stopped').length;
    const turnEvents = ['agent-started', 'text', 'result', 'agent-stopped', 'all-stopped'];
    // The older connection's turn goes to it alone, though a newer one is there.
    a.write(JSON.stringify({ command: 'message', id: 'req-1', message: 'hi', cwd: '/' }) + '\n');
    await until(() => stops(a) === 1);
    assert.deepEqual(a.lines.map((l) => l.event), ['ready', ...turnEvents]);
    assert.equal(a.lines.find((l) => l.event === 'result').payload.requestId, 'req-1');
    // The newer one's commands answer to it alone.
    b.write(JSON.stringify({ command: 'set-mode', id: 'req-1', mode: 'solo' }) + '\n');
    b.write(JSON.stringify({ command: 'message', id: 'req-1', message: 'hi', cwd: '/' }) + '\n');
    await until(() => stops(b) === 1);
    assert.deepEqual(b.lines.map((l) => l.event), ['ready', 'mode-changed', ...turnEvents]);
    assert.equal(a.lines.length, 6, 'the first connection got nothing of the second one');
    // The second closes: the first keeps getting its events.
    b.destroy();
    await new Promise((r) => setTimeout(r, 50));
    a.write(JSON.stringify({ command: 'message', id: 'req-2', message: 'hi', cwd: '/' }) + '\n');
    await until(() => stops(a) === 2);
    assert.deepEqual(a.lines.slice(6).map((l) => l.event), turnEvents);
    assert.equal(a.lines.at(-2).payload.requestId, 'req-2');
    // A second daemon leaves the live socket alone.
    const second = spawn(process.execPath, [path.join(here, 'scripted-bridge.mjs'), '--socket', sock, '--pid-file', path.join(dir, 'zwei.pid')], {
      env: { ...process.env, HOME: dir, TW_SCRIPT: path.join(dir, 'scenario.json') },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    assert.notEqual(await new Promise((r) => second.on('exit', r)), 0);
    assert.equal(fs.existsSync(path.join(dir, 'zwei.pid')), false);
    assert.ok(fs.statSync(sock).isSocket());
    assert.equal(fs.readFileSync(pid, 'utf8').trim(), String(child.pid));
    a.destroy();
    child.kill('SIGTERM');
    await new Promise((r) => child.on('exit', r));
    assert.equal(fs.existsSync(sock), false);
    assert.equal(fs.existsSync(pid), false);
  } finally {
    child.kill('SIGKILL');
  }
});
