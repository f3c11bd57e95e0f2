// The bridge between Tallowick and the agent: reads one JSON command per line
// from the host, drives the agent through the SDK's `query`, and writes one
// JSON event per line back. With `--socket PATH` it is a daemon on a Unix
// socket that outlives the host; otherwise it speaks on stdin/stdout.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { prepareRuntimeDir, runtimeDir } from './runtime_dir.js';

const EDIT_TOOLS = new Set(['Edit', 'Write', 'MultiEdit', 'NotebookEdit']);
const ACK_TIMEOUT_MS = 2000;
const DEFAULT_OLLAMA = 'http://localhost:11434';
const NOT_LOGGED_IN = '❌ Nicht angemeldet: bitte einmal `claude` im Terminal starten und /login ausführen.';

const HELPER = {
  description: 'Helfer für klar umrissene Teilaufgaben (Suchen, Lesen, kleine Änderungen).',
  prompt: 'Du bist ein Helfer. Erledige die Teilaufgabe knapp und berichte das Ergebnis.',
};
const EXPERTS = {
  architekt: {
    description: 'Plant Aufbau und Schnittstellen, bevor Code entsteht.',
    prompt: 'Du bist Software-Architekt. Entwirf Aufbau und Schnittstellen und begründe sie knapp.',
  },
  entwickler: {
    description: 'Setzt einen Plan in Code um.',
    prompt: 'Du bist Entwickler. Setze die Aufgabe sauber und vollständig um.',
  },
  tester: {
    description: 'Prüft Änderungen und schreibt Tests.',
    prompt: 'Du bist Tester. Prüfe die Änderung, schreibe Tests und melde Fehler.',
  },
};

const log = (...a) => console.error('[bridge]', ...a);

// An input stream for one streaming query: pushed messages come out in order.
function inputQueue() {
  const items = [];
  let wake = null;
  let closed = false;
  return {
    push(m) {
      items.push(m);
      if (wake) wake();
    },
    close() {
      closed = true;
      if (wake) wake();
    },
    async *[Symbol.asyncIterator]() {
      for (;;) {
        if (items.length) {
          yield items.shift();
          continue;
        }
        if (closed) return;
        await new Promise((r) => (wake = r));
        wake = null;
      }
    },
  };
}

function statePath(env) {
  const base = env.XDG_STATE_HOME && path.isAbsolute(env.XDG_STATE_HOME)
    ? env.XDG_STATE_HOME
    : path.join(env.HOME || os.homedir(), '.local', 'state');
  return path.join(base, 'tallowick', 'bridge-totals.json');
}

// Cost and token totals per agent session, kept across daemon restarts.
function totalsStore(file) {
  let data = {};
  try {
    const parsed = JSON.parse(fs.readFileSync(file, 'utf8'));
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) data = parsed;
  } catch {}
  return {
    get(id) {
      const t = data[id];
      return t && typeof t === 'object' ? { cost: +t.cost || 0, input: +t.input || 0, output: +t.output || 0 } : null;
    },
    set(id, t) {
      data[id] = t;
      try {
        fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
        const tmp = `${file}.${process.pid}.tmp`;
        fs.writeFileSync(tmp, JSON.stringify(data), { mode: 0o600 });
        fs.chmodSync(tmp, 0o600);
        fs.renameSync(tmp, file);
      } catch (e) {
        log('Summen nicht gespeichert:', e.message);
      }
    },
  };
}

function usageTotals(m) {
  let input = 0;
  let output = 0;
  for (const u of Object.values(m.modelUsage || {})) {
    input += Number(u?.inputTokens) || 0;
    output += Number(u?.outputTokens) || 0;
  }
  return { cost: Number(m.total_cost_usd) || 0, input, output };
}

function filePathOf(tool, input) {
  if (!input || typeof input !== 'object') return null;
  const p = tool === 'NotebookEdit' ? input.notebook_path : input.file_path;
  return typeof p === 'string' ? p : null;
}

function outputText(v) {
  if (typeof v === 'string') return v;
  if (v === undefined || v === null) return '';
  try {
    return JSON.stringify(v);
  } catch {
    return String(v);
  }
}

function looksNotLoggedIn(text) {
  return /not logged in|please run \/login|invalid api key|authentication_failed|oauth token/i.test(text || '');
}

function isDir(p) {
  try {
    return fs.statSync(p).isDirectory();
  } catch {
    return false;
  }
}

// The agent side: one streaming query per agent session.
export class Agent {
  constructor({ query, send, env = process.env, fetchImpl = globalThis.fetch, ackTimeoutMs = ACK_TIMEOUT_MS }) {
    this.query = query;
    this.send = send;
    this.env = env;
    this.fetch = fetchImpl;
    this.ackTimeoutMs = ackTimeoutMs;
    this.totals = totalsStore(statePath(env));
    this.mode = 'solo';
    this.permission = 'default';
    this.model = null;
    this.mcpServers = null;
    this.context = null;
    this.ollama = { endpoint: DEFAULT_OLLAMA, model: null };
    this.current = null; // the running query
    this.turns = 0; // turns written and not yet answered
    this.subagents = new Set();
    this.acks = new Map(); // toolId -> resolve
    this.ended = new Set(); // tool ids with a tool-end sent
    this.turnNo = 0;
  }

  emit(event, payload) {
    this.send({ type: 'event', event, payload: payload ?? {} });
  }

  // ---- commands ------------------------------------------------------------

  async handle(cmd) {
    switch (cmd.command) {
      case 'message':
        return this.message(cmd);
      case 'set-context':
        this.context = typeof cmd.context === 'string' && cmd.context ? cmd.context : null;
        return;
      case 'clear-context':
        this.context = null;
        return;
      case 'stop':
        return this.stop();
      case 'set-model':
        this.model = cmd.model || null;
        if (this.current) await this.current.q.setModel(this.model ?? undefined).catch((e) => log('setModel:', e.message));
        return;
      case 'set-mcp-servers':
        this.mcpServers = cmd.servers && typeof cmd.servers === 'object' ? cmd.servers : {};
        if (this.current)
          await this.current.q.setMcpServers(this.mcpServers).catch((e) => log('setMcpServers:', e.message));
        return;
      case 'set-mode':
        if (!['solo', 'handlanger', 'experten', 'auto'].includes(cmd.mode)) return;
        this.mode = cmd.mode;
        this.emit('mode-changed', { mode: cmd.mode });
        return;
      case 'set-permission-mode':
        if (!['default', 'acceptEdits', 'bypassPermissions'].includes(cmd.mode)) return;
        this.permission = cmd.mode;
        if (this.current)
          await this.current.q.setPermissionMode(this.sdkPermission()).catch((e) => log('setPermissionMode:', e.message));
        return;
      case 'checkpoint-ack': {
        const done = this.acks.get(cmd.toolId);
        if (done) done(true);
        return;
      }
      case 'local-query':
        return this.localQuery(String(cmd.message ?? ''));
      case 'set-ollama-config':
        this.ollama = {
          endpoint: typeof cmd.endpoint === 'string' && cmd.endpoint ? cmd.endpoint : DEFAULT_OLLAMA,
          model: typeof cmd.model === 'string' && cmd.model ? cmd.model : null,
        };
        return;
      default:
        log('Unbekannter Befehl:', cmd.command);
    }
  }

  // The SDK refuses bypassPermissions as root: it runs as acceptEdits with a
  // canUseTool that allows everything.
  sdkPermission() {
    return this.permission === 'bypassPermissions' ? 'acceptEdits' : this.permission;
  }

  modeOptions(mode) {
    if (mode === 'solo') return { disallowedTools: ['Agent', 'Task'] };
    if (mode === 'handlanger') return { agents: { handlanger: HELPER } };
    if (mode === 'experten') return { agents: EXPERTS };
    return {};
  }

  message(cmd) {
    const text = String(cmd.message ?? '');
    const resume = typeof cmd.resumeSessionId === 'string' && cmd.resumeSessionId ? cmd.resumeSessionId : null;
    const cwd = typeof cmd.cwd === 'string' && path.isAbsolute(cmd.cwd) ? cmd.cwd : this.env.HOME || os.homedir();
    const context = typeof cmd.context === 'string' && cmd.context ? cmd.context : null;
    const cur = this.current;
    let reuse = false;
    if (cur && !cur.dead && cur.mode === this.mode && cur.cwd === cwd) {
      if (resume) reuse = cur.sessionId === resume || cur.resume === resume;
      else reuse = cur.fresh && cur.turnsDone === 0;
    }
    if (!reuse) {
      if (cur) this.closeQuery(cur);
      this.startQuery({ resume, cwd });
    }
    this.turn(text, context);
  }

  turn(text, context) {
    const q = this.current;
    this.turnNo += 1;
    const id = `main-${this.turnNo}`;
    q.pending.push({ id, text, context });
    this.turns += 1;
    this.emit('agent-started', { id, type: 'main', task: [...text].slice(0, 100).join(''), model: this.model });
    const content = [];
    if (context) content.push({ type: 'text', text: context });
    content.push({ type: 'text', text });
    q.input.push({ type: 'user', message: { role: 'user', content }, parent_tool_use_id: null, session_id: q.sessionId || '' });
  }

  startQuery({ resume, cwd }) {
    const input = inputQueue();
    const entry = {
      input,
      resume,
      cwd,
      mode: this.mode,
      fresh: !resume,
      sessionId: resume,
      turnsDone: 0,
      pending: [],
      dead: false,
      model: this.model,
      prev: (resume && this.totals.get(resume)) || { cost: 0, input: 0, output: 0 },
    };
    const options = {
      cwd,
      includePartialMessages: true,
      permissionMode: this.sdkPermission(),
      canUseTool: (tool, toolInput, opts) => this.canUseTool(tool, toolInput, opts),
      hooks: this.hooks(),
      stderr: (d) => log(String(d).trimEnd()),
      ...this.modeOptions(this.mode),
    };
    if (resume) options.resume = resume;
    if (this.model) options.model = this.model;
    if (this.mcpServers) options.mcpServers = this.mcpServers;
    if (this.context) options.systemPrompt = { type: 'preset', preset: 'claude_code', append: this.context };
    try {
      entry.q = this.query({ prompt: input, options });
    } catch (e) {
      entry.dead = true;
      entry.startError = e;
    }
    this.current = entry;
    this.consume(entry);
    return entry;
  }

  // Ends a query; turns still open on it stop without a result.
  closeQuery(entry) {
    entry.dead = true;
    for (const p of entry.pending.splice(0)) {
      this.emit('agent-stopped', { id: p.id });
      this.turns = Math.max(0, this.turns - 1);
    }
    entry.input.close();
    try {
      entry.q?.close?.();
    } catch {}
  }

  async consume(entry) {
    try {
      if (entry.startError) throw entry.startError;
      for await (const m of entry.q) {
        if (entry.dead && this.current !== entry) return;
        if (await this.onMessage(entry, m)) return;
      }
      if (entry.pending.length) throw new Error('Agent hat ohne Ergebnis beendet');
    } catch (e) {
      if (this.current !== entry && entry.dead) return;
      entry.dead = true;
      const cause = e?.message || String(e);
      const notLoggedIn = entry.authFailed || looksNotLoggedIn(cause);
      while (entry.pending.length) this.fail(entry, notLoggedIn ? NOT_LOGGED_IN : `❌ Agent-Fehler: ${cause}`);
    }
  }

  // Handles one SDK message; true when this query is done for.
  async onMessage(entry, m) {
    if (m.session_id && !entry.sessionId) entry.sessionId = m.session_id;
    if (m.type === 'system' && m.subtype === 'init') {
      if (m.session_id) entry.sessionId = m.session_id;
      if (m.model) entry.model = m.model;
      return false;
    }
    if (m.type === 'stream_event') {
      const ev = m.event;
      if (m.parent_tool_use_id == null && ev?.type === 'content_block_delta' && ev.delta?.type === 'text_delta')
        this.emit('text', { text: ev.delta.text });
      return false;
    }
    if (m.type === 'assistant') {
      if (m.error === 'authentication_failed') entry.authFailed = true;
      return false;
    }
    if (m.type === 'system' && m.subtype === 'task_started') {
      const parent = entry.pending[0]?.id ?? null;
      const type = m.subagent_type || m.task_type || 'task';
      this.subagents.add(m.task_id);
      this.emit('subagent-start', { id: m.task_id, type, task: m.description ?? '' });
      this.emit('subagent-started', {
        id: m.task_id, parentAgentId: parent, type, task: m.description ?? '', depth: m.spawn_depth ?? 1, model: entry.model,
      });
      return false;
    }
    if (m.type === 'system' && m.subtype === 'task_notification') {
      this.subagents.delete(m.task_id);
      this.emit('subagent-stop', { id: m.task_id, type: m.task_type || 'task', task: m.summary ?? '' });
      this.emit('subagent-stopped', { id: m.task_id, success: m.status === 'completed' });
      return false;
    }
    if (m.type === 'result') return this.onResult(entry, m);
    return false;
  }

  async onResult(entry, m) {
    if (m.subtype !== 'success' && m.startup_failure_reason === 'resume_target_not_found') {
      // The conversation to resume is gone: start over without it.
      this.emit('session-reset', {});
      const pending = entry.pending.splice(0);
      this.turns -= pending.length;
      this.closeQuery(entry);
      this.startQuery({ resume: null, cwd: entry.cwd });
      for (const p of pending) {
        const q = this.current;
        q.pending.push(p);
        this.turns += 1;
        const content = [];
        if (p.context) content.push({ type: 'text', text: p.context });
        content.push({ type: 'text', text: p.text });
        q.input.push({ type: 'user', message: { role: 'user', content }, parent_tool_use_id: null, session_id: '' });
      }
      return true;
    }
    if (m.session_id) entry.sessionId = m.session_id;
    // Totals add up per query: send only what is new since the last result.
    const now = usageTotals(m);
    const base = now.cost >= entry.prev.cost && now.input >= entry.prev.input && now.output >= entry.prev.output
      ? entry.prev
      : { cost: 0, input: 0, output: 0 };
    const delta = { cost: now.cost - base.cost, input: now.input - base.input, output: now.output - base.output };
    entry.prev = now;
    if (entry.sessionId) this.totals.set(entry.sessionId, now);
    entry.turnsDone += 1;
    const turn = entry.pending.shift();
    const errorText = m.subtype !== 'success' || m.is_error
      ? (Array.isArray(m.errors) && m.errors.length ? m.errors.join('; ') : String(m.result ?? m.subtype))
      : null;
    let text = typeof m.result === 'string' ? m.result : '';
    let cost = Math.max(0, delta.cost);
    let tokens = { input: Math.max(0, delta.input), output: Math.max(0, delta.output) };
    if (errorText !== null) {
      text = entry.authFailed || looksNotLoggedIn(errorText) || looksNotLoggedIn(text)
        ? NOT_LOGGED_IN
        : `❌ Agent-Fehler: ${errorText}`;
      cost = 0;
      tokens = { input: 0, output: 0 };
    } else if (entry.authFailed || looksNotLoggedIn(text)) {
      text = NOT_LOGGED_IN;
    }
    const result = { cost, model: entry.model ?? this.model, text, tokens };
    if (entry.sessionId) result.session_id = entry.sessionId;
    this.finishTurn(turn, result);
    return false;
  }

  fail(entry, text) {
    const turn = entry.pending.shift();
    const result = { cost: 0, model: entry.model ?? this.model, text, tokens: { input: 0, output: 0 } };
    if (entry.sessionId) result.session_id = entry.sessionId;
    this.finishTurn(turn, result);
  }

  finishTurn(turn, result) {
    this.emit('result', result);
    if (turn) this.emit('agent-stopped', { id: turn.id });
    this.turns = Math.max(0, this.turns - 1);
    if (this.turns === 0) {
      this.subagents.clear();
      this.emit('all-stopped', {});
    }
  }

  async stop() {
    if (this.current?.q && !this.current.dead) await this.current.q.interrupt().catch((e) => log('interrupt:', e.message));
    this.emit('all-stopped', {});
  }

  // ---- permissions and hooks -------------------------------------------------

  async canUseTool(tool, input, opts = {}) {
    if (this.permission === 'bypassPermissions') return { behavior: 'allow', updatedInput: input };
    const message = `Tallowick kann nicht nachfragen: ${tool} im Modus ${this.permission} abgelehnt (acceptEdits oder bypassPermissions wählen).`;
    this.emit('monitor', {
      type: 'permission-denied', summary: message, details: { tool, input }, agentId: null, durationMs: 0, error: message,
    });
    const id = opts.toolUseID;
    if (id && !this.ended.has(id)) {
      this.ended.add(id);
      this.emit('tool-end', { id, tool, success: false, output: message });
    }
    return { behavior: 'deny', message };
  }

  hooks() {
    return {
      PreToolUse: [{ hooks: [(input) => this.preToolUse(input)] }],
      PostToolUse: [{ hooks: [(input) => this.postToolUse(input, true)] }],
      PostToolUseFailure: [{ hooks: [(input) => this.postToolUse(input, false)] }],
    };
  }

  async preToolUse(h) {
    const id = h.tool_use_id;
    this.emit('tool-start', { id, tool: h.tool_name, input: h.tool_input ?? {} });
    const filePath = EDIT_TOOLS.has(h.tool_name) ? filePathOf(h.tool_name, h.tool_input) : null;
    if (filePath) {
      // The edit waits until the host has stored the file's content.
      const acked = new Promise((resolve) => {
        const timer = setTimeout(() => resolve(false), this.ackTimeoutMs);
        this.acks.set(id, (v) => {
          clearTimeout(timer);
          resolve(v);
        });
      });
      this.emit('checkpoint-before', { toolId: id, tool: h.tool_name, filePath });
      const ok = await acked;
      this.acks.delete(id);
      if (!ok) {
        this.emit('monitor', {
          type: 'warning',
          summary: `Checkpoint nicht bestätigt: ${filePath}`,
          details: { tool: h.tool_name, toolId: id, filePath },
          agentId: null,
          durationMs: this.ackTimeoutMs,
          error: `Keine Bestätigung des Checkpoints nach ${this.ackTimeoutMs / 1000} s`,
        });
      }
    }
    return { continue: true };
  }

  async postToolUse(h, success) {
    const id = h.tool_use_id;
    const filePath = EDIT_TOOLS.has(h.tool_name) ? filePathOf(h.tool_name, h.tool_input) : null;
    if (filePath) this.emit('checkpoint-after', { toolId: id, tool: h.tool_name, filePath });
    if (!this.ended.has(id)) {
      this.ended.add(id);
      this.emit('tool-end', { id, tool: h.tool_name, success, output: success ? outputText(h.tool_response) : String(h.error ?? '') });
    }
    return { continue: true };
  }

  // ---- local model -----------------------------------------------------------

  async localQuery(message) {
    const { endpoint, model } = this.ollama;
    if (!model) return this.emit('local-result', { error: 'Kein lokales Modell gesetzt' });
    let text = '';
    try {
      const res = await this.fetch(`${endpoint.replace(/\/+$/, '')}/api/chat`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ model, messages: [{ role: 'user', content: message }], stream: true }),
      });
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const decoder = new TextDecoder();
      let buf = '';
      const takeLine = (line) => {
        if (!line.trim()) return;
        const o = JSON.parse(line);
        if (o.error) throw new Error(String(o.error));
        const t = o.message?.content;
        if (typeof t === 'string' && t) {
          text += t;
          this.emit('local-text', { text: t });
        }
      };
      for await (const chunk of res.body) {
        buf += decoder.decode(chunk, { stream: true });
        let nl;
        while ((nl = buf.indexOf('\n')) >= 0) {
          takeLine(buf.slice(0, nl));
          buf = buf.slice(nl + 1);
        }
      }
      takeLine(buf + decoder.decode());
    } catch (e) {
      const cause = e?.cause?.code || e?.cause?.message || e?.message || String(e);
      return this.emit('local-result', { error: `Lokales Modell nicht erreichbar: ${endpoint} (${cause})` });
    }
    this.emit('local-result', { model, text });
  }
}

// ---- transports ----------------------------------------------------------------

function lineSplitter(onLine) {
  let buf = '';
  return (chunk) => {
    buf += chunk;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl).replace(/\r$/, '');
      buf = buf.slice(nl + 1);
      if (line.trim()) onLine(line);
    }
  };
}

function parseCommand(line) {
  try {
    const c = JSON.parse(line);
    return c && typeof c === 'object' && typeof c.command === 'string' ? c : null;
  } catch {
    return null;
  }
}

// Replaces whatever stands at `p` (a link is removed, never followed);
// another user's path is refused.
function replacePath(p) {
  try {
    const st = fs.lstatSync(p);
    if (st.uid !== process.geteuid()) throw new Error(`${p} gehört einem anderen Benutzer (UID ${st.uid})`);
    if (!st.isDirectory()) fs.unlinkSync(p);
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
}

function writePidFile(p) {
  replacePath(p);
  const fd = fs.openSync(p, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW, 0o600);
  fs.writeSync(fd, `${process.pid}\n`);
  fs.closeSync(fd);
}

function answers(socketPath) {
  return new Promise((resolve) => {
    const c = net.connect(socketPath);
    c.once('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.once('error', () => resolve(false));
  });
}

function argValue(argv, name) {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : null;
}

// Starts the bridge. Answers a handle with `close()` (for tests) once it listens.
export async function runBridge({ query, argv = process.argv.slice(2), env = process.env, fetchImpl, ackTimeoutMs } = {}) {
  const socketPath = argValue(argv, '--socket');
  let writer = null; // the newest connection gets the events
  const agent = new Agent({
    query,
    env,
    fetchImpl,
    ackTimeoutMs,
    send: (o) => {
      if (writer) writer(JSON.stringify(o) + '\n');
    },
  });
  let chain = Promise.resolve();
  const onLine = (line) => {
    const cmd = parseCommand(line);
    if (!cmd) return log('Unlesbare Zeile verworfen');
    // Acks must overtake a hook that waits for them; everything else in order.
    if (cmd.command === 'checkpoint-ack') return void agent.handle(cmd);
    chain = chain.then(() => agent.handle(cmd)).catch((e) => log('Befehl fehlgeschlagen:', e?.message || e));
  };

  if (!socketPath) {
    writer = (s) => process.stdout.write(s);
    process.stdin.setEncoding('utf8');
    process.stdin.on('data', lineSplitter(onLine));
    process.stdin.on('end', () => process.exit(0));
    agent.emit('ready', {});
    return { agent, close() {} };
  }

  const pidFile = argValue(argv, '--pid-file') || path.join(prepareRuntimeDir(runtimeDir(env)), 'claude-bridge.pid');
  // Only a stale socket is replaced: one that answers belongs to a running daemon.
  if (await answers(socketPath)) throw new Error(`Bridge-Daemon läuft bereits auf ${socketPath}`);
  replacePath(socketPath);
  const server = net.createServer((sock) => {
    sock.setEncoding('utf8');
    const w = (s) => {
      if (!sock.destroyed) sock.write(s);
    };
    writer = w;
    sock.on('data', lineSplitter(onLine));
    sock.on('error', () => {});
    sock.on('close', () => {
      if (writer === w) writer = null;
    });
    w(JSON.stringify({ type: 'event', event: 'ready', payload: {} }) + '\n');
  });
  const old = process.umask(0o177);
  try {
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(socketPath, resolve);
    });
  } finally {
    process.umask(old);
  }
  fs.chmodSync(socketPath, 0o600);
  writePidFile(pidFile);
  log(`Daemon bereit auf ${socketPath} (PID ${process.pid})`);
  const cleanup = () => {
    server.close();
    try {
      fs.unlinkSync(socketPath);
    } catch {}
    try {
      if (fs.readFileSync(pidFile, 'utf8').trim() === String(process.pid)) fs.unlinkSync(pidFile);
    } catch {}
  };
  const onTerm = () => {
    cleanup();
    process.exit(0);
  };
  process.on('SIGTERM', onTerm);
  return {
    agent,
    close() {
      process.off('SIGTERM', onTerm);
      cleanup();
    },
  };
}
