// The bridge between Tallowick and the agent: reads one JSON command per line
// from the host, drives the agent through the SDK's `query`, and writes one
// JSON event per line back. With `--socket PATH` it is a daemon on a Unix
// socket that outlives the host; otherwise it speaks on stdin/stdout.
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { notLoggedInText: loginText } = require('./agent-program.js');
const { prepareRuntimeDir, runtimeDir } = require('./runtime_dir.js');

const EDIT_TOOLS = new Set(['Edit', 'Write', 'MultiEdit', 'NotebookEdit']);
const ACK_TIMEOUT_MS = 2000;
// How long a tool call waits for the user's decision before it is refused.
const PERMISSION_TIMEOUT_MS = 30 * 60 * 1000;

const STOPPED_TEXT = 'Abgebrochen: der Turn wurde gestoppt, bevor du entschieden hast.';
const TURN_ENDED_TEXT = 'Abgebrochen: der Turn ist zu Ende.';
const LOST_TEXT = 'Abgebrochen: die Verbindung zu Tallowick ist verloren gegangen.';
const NOBODY_TEXT = 'Abgelehnt: kein Tallowick-Fenster ist verbunden, das über den Aufruf entscheiden könnte.';
// Answers of turns whose program went away, kept until a program takes them:
// the newest per chat session, within a size bound.
const KEPT_PER_SESSION = 5;
const KEPT_MAX_BYTES = 8 * 1024 * 1024;
// How long, after a background sub-agent's end, a query is kept for the
// answer the agent then gives on its own.
const FOLLOW_UP_WAIT_MS = 60 * 1000;

const timeoutText = (ms) => `Abgelehnt: ${Math.round(ms / 60000)} Minuten ohne Entscheidung.`;
const DEFAULT_OLLAMA = 'http://localhost:11434';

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

// Worked out once: it looks for the bundled agent program on disk.
let loginTextOnce = null;
const notLoggedInText = () => (loginTextOnce ??= loginText());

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

// What a failed answer means for the user, in front of the agent's own text.
const ERROR_HINTS = [
  [/overloaded|\b529\b/i, 'Die API ist überlastet und hat auch nach mehreren Versuchen nicht geantwortet. Sende die Nachricht in ein paar Minuten erneut.'],
  [/rate.?limit|\b429\b/i, 'Das Anfragelimit der API ist erreicht. Warte einen Moment und sende die Nachricht dann erneut.'],
  [/prompt is too long|context.{0,20}(length|window)|too many tokens/i, 'Die Unterhaltung ist zu lang für das Modell. Verdichte den Verlauf oder beginne eine neue Session.'],
  [/exited with code 143|SIGTERM/i, 'Das Agent-Programm wurde von außen beendet. Sende die Nachricht erneut.'],
  [/exited with code|terminated by signal|SIGKILL|ohne Ergebnis beendet/i, 'Das Agent-Programm ist unerwartet beendet worden. Sende die Nachricht erneut; hilft das nicht, zeigt die Ausgabe der Bridge den Grund.'],
  [/ECONNREFUSED|ENOTFOUND|ETIMEDOUT|fetch failed|connection error|network/i, 'Die API ist nicht erreichbar. Prüfe die Netzverbindung und sende die Nachricht erneut.'],
  [/\b5\d\d\b|server_error|internal server error|api_error/i, 'Die API hat mit einem Serverfehler geantwortet. Sende die Nachricht erneut.'],
  [/\b400\b|invalid_request/i, 'Die API hat die Anfrage abgelehnt. Der Originaltext nennt den Grund.'],
];

function errorText(cause) {
  const hint = ERROR_HINTS.find(([re]) => re.test(cause))?.[1] ?? 'Der Agent hat mit einem Fehler geantwortet.';
  return `❌ Agent-Fehler: ${hint} Meldung des Agenten: ${cause}`;
}

// The reason of an API retry in words.
function retryReason(status, error) {
  if (status === 429 || error === 'rate_limit') return 'Anfragelimit erreicht';
  if (status === 529 || error === 'overloaded') return 'API überlastet';
  if (status == null) return 'keine Antwort der API';
  if (status >= 500) return `Serverfehler ${status}`;
  return `Fehler ${status}`;
}

function looksNotLoggedIn(text) {
  return /not logged in|please run \/login|invalid api key|authentication_failed|oauth token/i.test(text || '');
}

// The image blocks of a message's `images` ([{mediaType, data}], data in
// Base64); entries of another shape are left out.
function imageBlocks(images) {
  if (!Array.isArray(images)) return [];
  const blocks = [];
  for (const i of images) {
    if (!i || typeof i.mediaType !== 'string' || typeof i.data !== 'string' || !i.data) {
      log('Bild ohne Medientyp oder Daten verworfen');
      continue;
    }
    blocks.push({ type: 'image', source: { type: 'base64', media_type: i.mediaType, data: i.data } });
  }
  return blocks;
}

function isDir(p) {
  try {
    return fs.statSync(p).isDirectory();
  } catch {
    return false;
  }
}

// The agent side: one streaming query per agent session.
//
// Every accepted "message" is a turn: its request id (the command's `id`), the
// connection it came from and the query it runs in. Events of a turn go to
// that connection, and all but the text deltas carry the request id as
// `requestId`, so the host files them with the session the turn was sent from.
class Agent {
  constructor({
    query,
    loadQuery,
    send,
    env = process.env,
    fetchImpl = globalThis.fetch,
    ackTimeoutMs = ACK_TIMEOUT_MS,
    permissionTimeoutMs = PERMISSION_TIMEOUT_MS,
    followUpWaitMs = FOLLOW_UP_WAIT_MS,
  }) {
    this.query = query;
    this.loadQuery = loadQuery; // answers `query` when none was given: the SDK is loaded with the first turn
    // send(line object, to): `to` is the connection the line is for; null or
    // undefined sends it to every connection.
    this.send = send;
    this.env = env;
    this.fetch = fetchImpl;
    this.ackTimeoutMs = ackTimeoutMs;
    this.permissionTimeoutMs = permissionTimeoutMs;
    this.followUpWaitMs = followUpWaitMs;
    this.totals = totalsStore(statePath(env));
    this.mode = 'solo';
    this.permission = 'default';
    this.model = null;
    this.mcpServers = null;
    this.context = null;
    this.ollama = { endpoint: DEFAULT_OLLAMA, model: null };
    this.current = null; // the running query
    this.waiting = []; // turns accepted but not yet in a query, in order
    this.turns = 0; // turns accepted and not yet answered
    this.origins = new Set(); // connections with turns since the last all-stopped
    this.subagents = new Set();
    this.acks = new Map(); // toolId -> resolve
    this.ended = new Set(); // tool ids with a tool-end sent
    this.decisions = new Map(); // toolId -> {turn, answer: Promise<{allow, message}>}
    this.permissionWaits = new Map(); // toolId -> {turn, done(allow, message), giveUp(message)}
    this.kept = []; // {keptId, chatSessionId, result, endedAt}, oldest first
    this.keptNo = 0;
    this.turnNo = 0;
  }

  // Answers false when the line reached nobody.
  emit(event, payload, to) {
    return this.send({ type: 'event', event, payload: payload ?? {} }, to) !== false;
  }

  // An event of a turn: to the turn's connection, with its request id.
  emitTurn(turn, event, payload) {
    const p = payload ?? {};
    if (turn?.requestId !== undefined) p.requestId = turn.requestId;
    return this.emit(event, p, turn?.origin);
  }

  // One event to each of the connections (to all when one of them is unknown;
  // to none when there is none).
  emitEach(origins, event, payload) {
    const list = [...new Set(origins)];
    if (!list.length) return;
    if (list.some((o) => o == null)) return this.emit(event, payload);
    for (const o of list) this.emit(event, { ...payload }, o);
  }

  // ---- commands ------------------------------------------------------------

  async handle(cmd, origin) {
    switch (cmd.command) {
      case 'message':
        return this.message(cmd, origin);
      case 'set-context':
        this.context = typeof cmd.context === 'string' && cmd.context ? cmd.context : null;
        return;
      case 'clear-context':
        this.context = null;
        return;
      case 'stop':
        return this.stop(origin);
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
        this.emit('mode-changed', { mode: cmd.mode }, origin);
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
      case 'kept-result-ack':
        this.kept = this.kept.filter((k) => k.keptId !== cmd.keptId);
        return;
      case 'cancel-turn':
        return this.cancelTurn(String(cmd.requestId ?? ''), origin);
      case 'permission-answer': {
        const w = this.permissionWaits.get(cmd.toolId);
        if (w) w.done(cmd.behavior === 'allow', typeof cmd.message === 'string' ? cmd.message : '');
        return;
      }
      case 'local-query':
        return this.localQuery(String(cmd.message ?? ''), origin);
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

  // The SDK refuses bypassPermissions as root: it runs as acceptEdits. In
  // every mode each call is decided by the host's guard rails (decide()).
  sdkPermission() {
    return this.permission === 'bypassPermissions' ? 'acceptEdits' : this.permission;
  }

  modeOptions(mode) {
    if (mode === 'solo') return { disallowedTools: ['Agent', 'Task'] };
    if (mode === 'handlanger') return { agents: { handlanger: HELPER } };
    if (mode === 'experten') return { agents: EXPERTS };
    return {};
  }

  // Loads the SDK for the first turn, so that a daemon which has not run one
  // stays small. A failed load fails that turn the way a query that cannot
  // start does; the next turn tries again.
  async ensureQuery() {
    if (this.query && !this.queryLoadFailed) return;
    if (!this.loadQuery) return;
    try {
      this.query = await this.loadQuery();
      this.queryLoadFailed = false;
    } catch (e) {
      log('SDK konnte nicht geladen werden:', e?.message || e);
      this.queryLoadFailed = true;
      this.query = () => {
        throw e;
      };
    }
  }

  async message(cmd, origin) {
    const text = String(cmd.message ?? '');
    this.turnNo += 1;
    const turn = {
      id: `main-${this.turnNo}`,
      requestId: typeof cmd.id === 'string' ? cmd.id : undefined,
      origin,
      text,
      // Pictures the host checked, as content blocks of the user message.
      images: imageBlocks(cmd.images),
      // The message's own context block; without one the last standing context.
      context: typeof cmd.context === 'string' && cmd.context ? cmd.context : this.context,
      resume: typeof cmd.resumeSessionId === 'string' && cmd.resumeSessionId ? cmd.resumeSessionId : null,
      cwd: typeof cmd.cwd === 'string' && path.isAbsolute(cmd.cwd) ? cmd.cwd : this.env.HOME || os.homedir(),
      chat: typeof cmd.chatSessionId === 'string' && cmd.chatSessionId ? cmd.chatSessionId : null,
      mode: this.mode,
      checkpoints: new Set(), // tool ids with a checkpoint-before and no checkpoint-after yet
    };
    this.turns += 1;
    this.origins.add(origin);
    this.emitTurn(turn, 'agent-started', { id: turn.id, type: 'main', task: [...text].slice(0, 100).join(''), model: this.model });
    await this.ensureQuery();
    this.waiting.push(turn);
    this.advance();
  }

  // Whether a turn can go into the running query: the same agent session (or,
  // for a new conversation, the same chat before its first answer), mode and folder.
  fits(q, turn) {
    if (q.dead || q.mode !== turn.mode || q.cwd !== turn.cwd) return false;
    if (turn.resume) return q.sessionId === turn.resume || q.resume === turn.resume;
    return q.fresh && q.turnsDone === 0 && q.chat === turn.chat;
  }

  // Moves waiting turns into a query, in order. A turn for another agent
  // session, folder or mode waits until the running query has answered all of
  // its turns; only then is that query closed and the next one started.
  advance() {
    while (this.waiting.length) {
      const turn = this.waiting[0];
      const cur = this.current;
      if (cur && this.fits(cur, turn)) {
        this.waiting.shift();
        this.push(cur, turn);
        continue;
      }
      if (cur && !cur.dead && (cur.pending.length || this.owesFollowUp(cur))) {
        // Said once: the turn waits until the running one has answered (or,
        // with a sub-agent at work in the background, until the agent has
        // given the answer it owes: closing the query would end both).
        if (!turn.queued) {
          turn.queued = true;
          this.emitTurn(turn, 'turn-waiting', { waitingFor: (cur.pending[0] ?? cur.last)?.requestId ?? null });
        }
        return;
      }
      this.waiting.shift();
      if (cur) this.closeQuery(cur);
      this.push(this.startQuery(turn), turn);
    }
  }

  push(q, turn) {
    q.pending.push(turn);
    q.last = turn;
    // The pictures first, then the context and the user's text; a text left
    // empty beside pictures is no block (the model refuses empty text blocks).
    const content = [...turn.images];
    if (turn.context) content.push({ type: 'text', text: turn.context });
    if (turn.text || !turn.images.length) content.push({ type: 'text', text: turn.text });
    q.input.push({ type: 'user', message: { role: 'user', content }, parent_tool_use_id: null, session_id: q.sessionId || '' });
  }

  startQuery({ resume, cwd, mode, chat }) {
    const input = inputQueue();
    const entry = {
      input,
      resume,
      cwd,
      mode,
      chat,
      fresh: !resume,
      sessionId: resume,
      turnsDone: 0,
      pending: [],
      last: null,
      dead: false,
      model: this.model,
      prev: (resume && this.totals.get(resume)) || { cost: 0, input: 0, output: 0 },
      background: new Set(), // ids of the sub-agents running in the background
      followUpDue: null, // timer while the answer after a background sub-agent's end is awaited
      apiStarts: new Map(), // model answer id -> when its stream began
      apiSeen: new Set(), // model answer ids counted
    };
    const options = {
      cwd,
      includePartialMessages: true,
      permissionMode: this.sdkPermission(),
      canUseTool: (tool, toolInput, opts) => this.canUseTool(entry, tool, toolInput, opts),
      hooks: this.hooks(entry),
      stderr: (d) => log(String(d).trimEnd()),
      ...this.modeOptions(mode),
    };
    if (resume) options.resume = resume;
    if (this.model) options.model = this.model;
    if (this.mcpServers) options.mcpServers = this.mcpServers;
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

  // Whether the query still owes an answer no turn waits for: a sub-agent
  // works in the background, or one ended and the agent's follow-up is due.
  owesFollowUp(entry) {
    return entry.background.size > 0 || entry.followUpDue !== null;
  }

  settleFollowUp(entry) {
    clearTimeout(entry.followUpDue);
    entry.followUpDue = null;
  }

  // Ends a query; turns still open on it stop without a result.
  closeQuery(entry) {
    entry.dead = true;
    this.settleFollowUp(entry);
    for (const p of entry.pending.splice(0)) {
      this.endWaits((t) => t === p, TURN_ENDED_TEXT);
      this.cancelCheckpoints(p);
      this.emitTurn(p, 'agent-stopped', { id: p.id });
      this.turns = Math.max(0, this.turns - 1);
    }
    entry.input.close();
    try {
      entry.q?.close?.();
    } catch {}
  }

  // The turn an SDK message or hook of a query belongs to: the oldest it has
  // not answered yet (the last one once all are answered).
  turnOf(entry) {
    return entry.pending[0] ?? entry.last;
  }

  async consume(entry) {
    try {
      // The caller puts the first turn in after the start: only then may a
      // failed start answer it.
      await null;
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
      if (!notLoggedIn) this.monitorError(this.turnOf(entry), 'Agent-Programm beendet', cause);
      while (entry.pending.length) this.fail(entry, notLoggedIn ? notLoggedInText() : errorText(cause), notLoggedIn);
      // Turns waiting for another query may start now.
      this.advance();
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
    const turn = this.turnOf(entry);
    if (m.type === 'stream_event') {
      const ev = m.event;
      // A model answer begins: its time counts from here.
      if (ev?.type === 'message_start' && ev.message?.id) entry.apiStarts.set(ev.message.id, Date.now());
      // The hot path: text deltas go to the turn's connection without its request id.
      if (m.parent_tool_use_id == null && ev?.type === 'content_block_delta' && ev.delta?.type === 'text_delta')
        this.emit('text', { text: ev.delta.text }, turn?.origin);
      return false;
    }
    if (m.type === 'assistant') {
      if (m.error === 'authentication_failed') entry.authFailed = true;
      this.onAssistant(entry, turn, m);
      return false;
    }
    if (m.type === 'system' && m.subtype === 'api_retry') {
      const reason = retryReason(m.error_status, m.error);
      const payload = {
        attempt: m.attempt, maxRetries: m.max_retries, delayMs: m.retry_delay_ms, status: m.error_status ?? null, reason,
      };
      this.emitTurn(turn, 'agent-retry', payload);
      this.monitorError(turn, `API-Fehler (${reason}): neuer Versuch ${m.attempt}/${m.max_retries}`, String(m.error ?? reason), payload);
      return false;
    }
    if (m.type === 'system' && m.subtype === 'task_started') {
      const parent = entry.pending[0]?.id ?? null;
      const type = m.subagent_type || m.task_type || 'task';
      this.subagents.add(m.task_id);
      if (m.is_backgrounded) entry.background.add(m.task_id);
      this.emitTurn(turn, 'subagent-start', { id: m.task_id, type, task: m.description ?? '' });
      this.emitTurn(turn, 'subagent-started', {
        id: m.task_id, parentAgentId: parent, type, task: m.description ?? '', depth: m.spawn_depth ?? 1, model: entry.model,
      });
      return false;
    }
    if (m.type === 'system' && m.subtype === 'task_notification') {
      this.subagents.delete(m.task_id);
      if (entry.background.delete(m.task_id) && !entry.pending.length) {
        // The agent answers on its own now; a turn waiting for the query
        // goes on once that answer is there, or after a bound without it.
        this.settleFollowUp(entry);
        entry.followUpDue = setTimeout(() => {
          entry.followUpDue = null;
          if (this.current === entry) this.advance();
        }, this.followUpWaitMs);
        entry.followUpDue.unref?.();
      }
      this.emitTurn(turn, 'subagent-stop', { id: m.task_id, type: m.task_type || 'task', task: m.summary ?? '' });
      this.emitTurn(turn, 'subagent-stopped', { id: m.task_id, success: m.status === 'completed' });
      return false;
    }
    if (m.type === 'result') return this.onResult(entry, m);
    return false;
  }

  async onResult(entry, m) {
    if (m.subtype !== 'success' && m.startup_failure_reason === 'resume_target_not_found') {
      // The conversation to resume is gone: start over without it, with the
      // same turns (they stay counted).
      const pending = entry.pending.splice(0);
      this.emitTurn(pending[0] ?? entry.last, 'session-reset', {});
      this.closeQuery(entry);
      if (pending.length) {
        const q = this.startQuery({ ...pending[0], resume: null });
        for (const p of pending) this.push(q, p);
      } else {
        this.advance();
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
    // A result no turn asked for: the agent went on by itself (a background
    // sub-agent finished). It belongs to the chat of the query's last turn.
    const turn = entry.pending.shift() ?? this.followUp(entry);
    if (turn?.followUp && !entry.background.size) this.settleFollowUp(entry);
    const failure = m.subtype !== 'success' || m.is_error
      ? (Array.isArray(m.errors) && m.errors.length ? m.errors.join('; ') : String(m.result ?? m.subtype))
      : null;
    let text = typeof m.result === 'string' ? m.result : '';
    let cost = Math.max(0, delta.cost);
    let tokens = { input: Math.max(0, delta.input), output: Math.max(0, delta.output) };
    const failed = failure !== null;
    // Only a failed result can mean a missing login: a good answer may well
    // talk about API keys.
    const notLoggedIn = failed && (entry.authFailed || looksNotLoggedIn(failure) || looksNotLoggedIn(text));
    if (failed && !notLoggedIn) this.monitorError(turn, 'Agent-Fehler', failure);
    if (notLoggedIn) text = notLoggedInText();
    else if (failed) text = errorText(failure);
    if (failed) {
      cost = 0;
      tokens = { input: 0, output: 0 };
    }
    const result = { cost, model: entry.model ?? this.model, text, tokens };
    // Without a login there is no conversation worth resuming.
    if (entry.sessionId && !notLoggedIn) result.session_id = entry.sessionId;
    if (failed) result.error = true;
    this.finishTurn(turn, result);
    if (!entry.pending.length) this.advance();
    return false;
  }

  // One model answer: an "api" monitor event per answer (an answer arrives as
  // several messages, one per block, under one id); a failed one is an error.
  onAssistant(entry, turn, m) {
    const id = m.message?.id;
    if (m.error) {
      this.monitorError(turn, `API-Fehler: ${m.error}`, String(m.error), { model: m.message?.model ?? null });
      return;
    }
    if (!id || entry.apiSeen.has(id)) return;
    entry.apiSeen.add(id);
    const started = entry.apiStarts.get(id);
    entry.apiStarts.delete(id);
    const usage = m.message?.usage ?? {};
    const model = m.message?.model ?? entry.model ?? null;
    this.emitTurn(turn, 'monitor', {
      type: 'api',
      summary: `API-Antwort${model ? ` (${model})` : ''}`,
      details: {
        messageId: id,
        model,
        inputTokens: Number(usage.input_tokens) || 0,
        outputTokens: Number(usage.output_tokens) || 0,
        subagent: m.parent_tool_use_id != null,
      },
      agentId: null,
      durationMs: started ? Date.now() - started : 0,
    });
  }

  monitorError(turn, summary, error, details = {}) {
    this.emitTurn(turn, 'monitor', { type: 'error', summary, details, agentId: null, durationMs: 0, error });
  }

  fail(entry, text, notLoggedIn = false) {
    const turn = entry.pending.shift();
    const result = { cost: 0, model: entry.model ?? this.model, text, tokens: { input: 0, output: 0 }, error: true };
    if (entry.sessionId && !notLoggedIn) result.session_id = entry.sessionId;
    this.finishTurn(turn, result);
  }

  finishTurn(turn, result) {
    this.endWaits((t) => t === turn, TURN_ENDED_TEXT);
    this.cancelCheckpoints(turn);
    if (turn?.chat) result.chatSessionId = turn.chat;
    if (turn?.followUp) result.followUp = true;
    // Nobody listens for the turn any more: the answer waits for the next program.
    if (!this.emitTurn(turn, 'result', result) && turn?.origin && turn.chat) this.keep(turn, result);
    if (turn?.followUp) return;
    if (turn) this.emitTurn(turn, 'agent-stopped', { id: turn.id });
    this.turns = Math.max(0, this.turns - 1);
    if (this.turns === 0) this.allStopped();
  }

  // The pseudo-turn of an answer the agent gave on its own.
  followUp(entry) {
    const last = entry.last;
    if (!last) return undefined;
    return { id: `${last.id}-folge`, origin: last.origin, chat: last.chat, followUp: true, checkpoints: new Set() };
  }

  keep(turn, result) {
    this.keptNo += 1;
    const k = { keptId: `kept-${process.pid}-${this.keptNo}`, chatSessionId: turn.chat, result, endedAt: new Date().toISOString() };
    this.kept.push(k);
    const ofChat = this.kept.filter((x) => x.chatSessionId === turn.chat);
    if (ofChat.length > KEPT_PER_SESSION) this.kept.splice(this.kept.indexOf(ofChat[0]), 1);
    const size = () => this.kept.reduce((n, x) => n + JSON.stringify(x).length, 0);
    while (this.kept.length > 1 && size() > KEPT_MAX_BYTES) this.kept.shift();
    log(`Antwort aufbewahrt für Session ${turn.chat} (${this.kept.length} aufbewahrt)`);
  }

  // A new connection gets the answers no program has taken yet; each stays
  // until the program confirms it stored it.
  handOverKept(to) {
    for (const k of this.kept) this.emit('kept-result', { ...k }, to);
  }

  // One turn ends before its answer (its chat session is deleted): a turn
  // that waits for a query never starts, a running one is interrupted.
  async cancelTurn(requestId, origin) {
    const waiting = this.waiting.find((t) => t.requestId === requestId);
    if (waiting) {
      this.waiting = this.waiting.filter((t) => t !== waiting);
      this.emitTurn(waiting, 'agent-stopped', { id: waiting.id });
      this.turns = Math.max(0, this.turns - 1);
      if (this.turns === 0) this.allStopped([origin]);
      return;
    }
    const cur = this.current;
    const running = cur && !cur.dead ? cur.pending.find((t) => t.requestId === requestId) : null;
    if (!running) return;
    this.endWaits((t) => t === running, STOPPED_TEXT);
    if (cur.pending[0] === running) await cur.q.interrupt().catch((e) => log('interrupt:', e.message));
  }

  allStopped(extra = []) {
    this.subagents.clear();
    this.emitEach([...this.origins, ...extra], 'all-stopped', {});
    this.origins.clear();
  }

  // A checkpoint stands only for a tool call that ran: the calls of a turn
  // that got a checkpoint-before but never a checkpoint-after are cancelled.
  cancelCheckpoints(turn) {
    if (!turn) return;
    for (const toolId of turn.checkpoints) this.emitTurn(turn, 'checkpoint-cancel', { toolId });
    turn.checkpoints.clear();
  }

  async stop(origin) {
    const cur = this.current;
    const running = cur && !cur.dead ? cur.pending.map((t) => t.origin) : [];
    // Turns that wait for another query never start.
    const dropped = this.waiting.splice(0);
    for (const t of dropped) {
      this.emitTurn(t, 'agent-stopped', { id: t.id });
      this.turns = Math.max(0, this.turns - 1);
    }
    // A call waiting for a decision would hold the interrupt up.
    this.endWaits(() => true, STOPPED_TEXT);
    if (cur?.q && !cur.dead) await cur.q.interrupt().catch((e) => log('interrupt:', e.message));
    const to = [origin, ...running, ...dropped.map((t) => t.origin)];
    if (this.turns === 0) this.allStopped(to);
    else this.emitEach(to, 'all-stopped', {});
  }

  // A connection is gone: its turns that have not started yet are dropped;
  // running ones end in their query (their events go nowhere).
  dropOrigin(origin) {
    const keep = [];
    for (const t of this.waiting) {
      if (t.origin === origin) this.turns = Math.max(0, this.turns - 1);
      else keep.push(t);
    }
    const dropped = this.waiting.length - keep.length;
    this.waiting = keep;
    this.origins.delete(origin);
    this.endWaits((t) => t?.origin === origin, LOST_TEXT);
    if (dropped && this.turns === 0) this.allStopped();
  }

  // ---- permissions and hooks -------------------------------------------------

  // Every tool call is asked about once, whichever of the SDK's two doors
  // (the pre-tool hook, the permission callback) it comes through first; the
  // other one gets the same answer.
  decide(entry, toolId, tool, input, agentId, signal) {
    if (!toolId) return Promise.resolve({ allow: false, message: 'Abgelehnt: Tool-Aufruf ohne ID.' });
    const known = this.decisions.get(toolId);
    if (known) return known.answer;
    const turn = this.turnOf(entry);
    const answer = this.askHost(entry, turn, toolId, tool, input, agentId, signal);
    this.decisions.set(toolId, { turn, answer });
    return answer;
  }

  // Asks the host's guard rails, which answer at once or after the user has
  // decided. The wait ends with the answer, a stop, the end of the turn, a
  // lost connection or the time bound; every end but the answer refuses.
  askHost(entry, turn, toolId, tool, input, agentId, signal) {
    return new Promise((resolve) => {
      let timer = null;
      const onAbort = () => giveUp(STOPPED_TEXT);
      const done = (allow, message) => {
        if (this.permissionWaits.get(toolId) !== wait) return;
        this.permissionWaits.delete(toolId);
        clearTimeout(timer);
        signal?.removeEventListener?.('abort', onAbort);
        resolve({ allow, message });
      };
      const giveUp = (message) => {
        if (this.permissionWaits.get(toolId) !== wait) return;
        this.emitTurn(turn, 'permission-cancel', { toolId, reason: message });
        done(false, message);
      };
      const wait = { turn, done, giveUp };
      this.permissionWaits.set(toolId, wait);
      if (signal?.aborted) return onAbort();
      signal?.addEventListener?.('abort', onAbort, { once: true });
      timer = setTimeout(() => giveUp(timeoutText(this.permissionTimeoutMs)), this.permissionTimeoutMs);
      const asked = this.emitTurn(turn, 'permission-check', {
        toolId,
        tool,
        input: input ?? {},
        cwd: entry.cwd,
        agentId: agentId ?? null,
        mode: this.permission,
      });
      if (!asked) done(false, NOBODY_TEXT);
    });
  }

  // Refuses the waiting calls of the turns `which` names; their decisions are forgotten.
  endWaits(which, message) {
    for (const w of [...this.permissionWaits.values()]) if (which(w.turn)) w.giveUp(message);
    for (const [id, d] of this.decisions) if (which(d.turn)) this.decisions.delete(id);
  }

  // A refused call: the agent is told why, and so is the tool card.
  refuse(turn, id, tool, input, message) {
    // A checkpoint taken for the call stands for nothing.
    if (id && turn?.checkpoints.delete(id)) this.emitTurn(turn, 'checkpoint-cancel', { toolId: id });
    this.emitTurn(turn, 'monitor', {
      type: 'tool', summary: `${tool} abgelehnt`, details: { tool, input }, agentId: null, durationMs: 0, error: message,
    });
    if (id && !this.ended.has(id)) {
      this.ended.add(id);
      this.emitTurn(turn, 'tool-end', { id, tool, success: false, refused: true, output: message });
    }
  }

  async canUseTool(entry, tool, input, opts = {}) {
    const d = await this.decide(entry, opts.toolUseID, tool, input, opts.agentID, opts.signal);
    if (d.allow) return { behavior: 'allow', updatedInput: input };
    this.refuse(this.turnOf(entry), opts.toolUseID, tool, input, d.message);
    return { behavior: 'deny', message: d.message };
  }

  hooks(entry) {
    // The pre-tool hook may wait for the user: its bound lies past the wait's
    // own, and a hook that fails refuses the call instead of letting it run.
    const gate = { timeout: Math.ceil(this.permissionTimeoutMs / 1000) + 60, onFailure: 'block' };
    return {
      PreToolUse: [{ ...gate, hooks: [(input, _id, opts) => this.preToolUse(entry, input, opts)] }],
      PostToolUse: [{ hooks: [(input) => this.postToolUse(entry, input, true)] }],
      PostToolUseFailure: [{ hooks: [(input) => this.postToolUse(entry, input, false)] }],
    };
  }

  async preToolUse(entry, h, opts) {
    const id = h.tool_use_id;
    const turn = this.turnOf(entry);
    this.emitTurn(turn, 'tool-start', { id, tool: h.tool_name, input: h.tool_input ?? {} });
    const d = await this.decide(entry, id, h.tool_name, h.tool_input, h.agent_id, opts?.signal);
    if (!d.allow) {
      this.refuse(turn, id, h.tool_name, h.tool_input, d.message);
      return {
        hookSpecificOutput: { hookEventName: 'PreToolUse', permissionDecision: 'deny', permissionDecisionReason: d.message },
      };
    }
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
      turn?.checkpoints.add(id);
      this.emitTurn(turn, 'checkpoint-before', { toolId: id, tool: h.tool_name, filePath, cwd: entry.cwd });
      const ok = await acked;
      this.acks.delete(id);
      if (!ok) {
        this.emitTurn(turn, 'monitor', {
          type: 'warning',
          summary: `Checkpoint nicht bestätigt: ${filePath}`,
          details: { tool: h.tool_name, toolId: id, filePath },
          agentId: null,
          durationMs: this.ackTimeoutMs,
          error: `Keine Bestätigung des Checkpoints nach ${this.ackTimeoutMs / 1000} s`,
        });
      }
    }
    return { continue: true, hookSpecificOutput: { hookEventName: 'PreToolUse', permissionDecision: 'allow' } };
  }

  async postToolUse(entry, h, success) {
    const id = h.tool_use_id;
    const turn = this.turnOf(entry);
    const filePath = EDIT_TOOLS.has(h.tool_name) ? filePathOf(h.tool_name, h.tool_input) : null;
    if (filePath) {
      turn?.checkpoints.delete(id);
      this.emitTurn(turn, 'checkpoint-after', { toolId: id, tool: h.tool_name, filePath, cwd: entry.cwd });
    }
    if (!this.ended.has(id)) {
      this.ended.add(id);
      this.emitTurn(turn, 'tool-end', { id, tool: h.tool_name, success, output: success ? outputText(h.tool_response) : String(h.error ?? '') });
    }
    return { continue: true };
  }

  // ---- local model -----------------------------------------------------------

  async localQuery(message, origin) {
    const { endpoint, model } = this.ollama;
    if (!model) return this.emit('local-result', { error: 'Kein lokales Modell gesetzt' }, origin);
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
          this.emit('local-text', { text: t }, origin);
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
      return this.emit('local-result', { error: `Lokales Modell nicht erreichbar: ${endpoint} (${cause})` }, origin);
    }
    this.emit('local-result', { model, text }, origin);
  }
}

// ---- transports ----------------------------------------------------------------

// Only each new chunk is searched for the line's end, and the pieces of a line
// are joined once: a line of many megabytes (a message with pictures) costs
// its length, not its length times the number of chunks it came in.
function lineSplitter(onLine) {
  let parts = [];
  return (chunk) => {
    let start = 0;
    let nl;
    while ((nl = chunk.indexOf('\n', start)) >= 0) {
      parts.push(chunk.slice(start, nl));
      const line = parts.join('').replace(/\r$/, '');
      parts = [];
      start = nl + 1;
      if (line.trim()) onLine(line);
    }
    if (start < chunk.length) parts.push(chunk.slice(start));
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
//
// The daemon serves any number of connections at once: each turn's events go
// to the connection that sent it, a command's own answer events to its
// sender, and what belongs to no connection to all of them.
async function runBridge({
  query,
  loadQuery,
  argv = process.argv.slice(2),
  env = process.env,
  fetchImpl,
  ackTimeoutMs,
  permissionTimeoutMs,
} = {}) {
  const socketPath = argValue(argv, '--socket');
  const connections = new Set();
  const agent = new Agent({
    query,
    loadQuery,
    env,
    fetchImpl,
    ackTimeoutMs,
    permissionTimeoutMs,
    send: (o, to) => {
      const line = JSON.stringify(o) + '\n';
      if (to == null) {
        for (const c of connections) c.write(line);
        return connections.size > 0;
      }
      // A turn of a connection that is gone has nobody to tell.
      if (!connections.has(to)) return false;
      to.write(line);
      return true;
    },
  });
  let chain = Promise.resolve();
  const onLine = (conn) => (line) => {
    const cmd = parseCommand(line);
    if (!cmd) return log('Unlesbare Zeile verworfen');
    // Acks and answers must overtake a hook that waits for them; everything else in order.
    if (cmd.command === 'checkpoint-ack' || cmd.command === 'permission-answer') return void agent.handle(cmd, conn);
    chain = chain.then(() => agent.handle(cmd, conn)).catch((e) => log('Befehl fehlgeschlagen:', e?.message || e));
  };

  if (!socketPath) {
    const conn = { write: (s) => process.stdout.write(s) };
    connections.add(conn);
    process.stdin.setEncoding('utf8');
    process.stdin.on('data', lineSplitter(onLine(conn)));
    process.stdin.on('end', () => process.exit(0));
    agent.emit('ready', {}, conn);
    return { agent, close() {} };
  }

  const pidFile = argValue(argv, '--pid-file') || path.join(prepareRuntimeDir(runtimeDir(env)), 'claude-bridge.pid');
  // Only a stale socket is replaced: one that answers belongs to a running daemon.
  if (await answers(socketPath)) throw new Error(`Bridge-Daemon läuft bereits auf ${socketPath}`);
  replacePath(socketPath);
  const server = net.createServer((sock) => {
    sock.setEncoding('utf8');
    const conn = {
      write: (s) => {
        if (!sock.destroyed) sock.write(s);
      },
    };
    connections.add(conn);
    sock.on('data', lineSplitter(onLine(conn)));
    sock.on('error', () => {});
    sock.on('close', () => {
      connections.delete(conn);
      agent.dropOrigin(conn);
    });
    agent.emit('ready', {}, conn);
    agent.handOverKept(conn);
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

module.exports = { Agent, runBridge };
