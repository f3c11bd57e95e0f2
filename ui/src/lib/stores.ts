// The page's shared state, one set per window, and the one place where host
// events become page state and follow-up host commands.
//
// Side effects (saving, counting, hooks, hints, slides) run in one window only:
// the one that owns the chat. Other windows keep their display stores up to date.
import { derived, get, readable, writable, type Readable } from 'svelte/store';
import { invoke, listen, windowLabel, type Unlisten } from './host';
import { trackToolError } from './errorTracking';
import {
  endAllTurns,
  endTurn,
  openTurn,
  putTurnMessage,
  refreshSession,
  runningTurn,
  showsEventOf,
  showsTurn,
  syncWorking,
  turnOf,
  turnOfAgent,
  turnOfTool,
  turnPhase,
  turnTool,
  type Turn
} from './state/session';
import { presentPlan } from './planSlides';
import { isBlank, nextFrame, uuid } from './util';

// ---------------------------------------------------------------- types

export type TextPart = { type: 'text'; content: string };
export type ToolPart = { type: 'tool'; call: MessageToolCall };
export type MessagePart = TextPart | ToolPart;

export interface MessageToolCall {
  id: string;
  tool: string;
  input: unknown;
  status: 'running' | 'done' | 'error';
  startedAt: Date;
  completedAt?: Date;
  result?: string;
}

export interface KnowledgeHint {
  id: number;
  category: string;
  title: string;
  content: string;
  tags: string;
  priority: number;
}

export interface Message {
  id: string;
  role: string;
  content: string;
  parts?: MessagePart[];
  timestamp: Date;
  agentId?: string;
  model?: string;
  toolCalls?: MessageToolCall[];
  knowledgeHints?: KnowledgeHint[];
  /** Tool call ids of this answer whose file changes have a checkpoint that can still be set back. */
  checkpoints?: string[];
  /** Pictures sent with this message, as data URLs. */
  images?: string[];
}

export interface ToolCall {
  id: string;
  agentId: string;
  tool: string;
  args: unknown;
  status: 'running' | 'completed' | 'failed';
  startedAt: Date;
  completedAt?: Date;
  result?: string;
}

export interface Agent {
  id: string;
  type: string;
  status: string;
  task: string;
  startedAt: Date;
  toolCalls: ToolCall[];
  parentAgentId?: string;
  depth: number;
  model?: string;
}

export interface AgentNode {
  agent: Agent;
  children: AgentNode[];
}

export interface PendingChange {
  toolId: string;
  tool: string;
  filePath: string;
  contentBefore: string;
  contentAfter: string;
  timestamp: Date;
}

export interface MonitorEvent {
  id: string;
  timestamp: Date;
  type: string;
  summary: string;
  details: Record<string, unknown>;
  agentId?: string;
  durationMs?: number;
  error?: string;
}

/** A stored message row as the host reads and writes it. */
export interface ChatMessageRecord {
  id: string;
  session_id: string;
  role: string;
  content: string;
  model: string | null;
  agent_id: string | null;
  timestamp: string;
  /** The message's pictures as data URLs; load_messages answers the key only for a message that has some. */
  images?: string[];
}

interface MonitorEventRecord {
  id: string;
  timestamp: string;
  event_type: string;
  summary: string;
  details: string | null;
  agent_id: string | null;
  session_id: string | null;
  duration_ms: number | null;
  error: string | null;
}

export type ProcessingPhase = 'idle' | 'thinking' | 'streaming' | 'tool-use' | 'subagent';

export interface SessionStats {
  totalTokensIn: number;
  totalTokensOut: number;
  totalCost: number;
  messageCount: number;
}

export interface ContextUsage {
  inputTokens: number;
  outputTokens: number;
  contextLimit: number;
}

export interface StickyContextStatus {
  loaded: boolean;
  entries: number;
  estimatedTokens: number;
  hasUserInfo: boolean;
  hasProject: boolean;
  credentialsCount: number;
  rulesCount: number;
}

// ---------------------------------------------------------------- stores

export const messages = writable<Message[]>([]);
export const agents = writable<Agent[]>([]);
export const toolCalls = writable<ToolCall[]>([]);
export const pendingChanges = writable<PendingChange[]>([]);
export const isProcessing = writable(false);
export const processingPhase = writable<ProcessingPhase>('idle');
export const currentTool = writable<{ tool: string; input: unknown } | null>(null);
export const activeKnowledgeHints = writable<KnowledgeHint[]>([]);
export const currentSessionId = writable<string | null>(null);
export const currentModel = writable('');
export const agentMode = writable('solo');
export const permissionMode = writable('default');
export const currentInput = writable('');
export const chatDetached = writable(false);
export const selectedAgentId = writable<string | null>(null);
export const sessionStats = writable<SessionStats>({ totalTokensIn: 0, totalTokensOut: 0, totalCost: 0, messageCount: 0 });
export const contextUsage = writable<ContextUsage>({ inputTokens: 0, outputTokens: 0, contextLimit: 200000 });
export const stickyContextStatus = writable<StickyContextStatus | null>(null);
export const monitorEvents = writable<MonitorEvent[]>([]);
export const monitorFilter = writable('all');
export const monitorAutoScroll = writable(true);
export const selectedMonitorEventId = writable<string | null>(null);
// The update dialog's stores live in their own module.
export { updateDialogOpen, updateCheckManual } from './updateStores';

export const recentToolCalls = derived(toolCalls, ($t) => $t.slice(-50).reverse());

export const agentCount = derived(agents, ($a) => ({
  total: $a.length,
  active: $a.filter((a) => a.status === 'active').length,
  waiting: $a.filter((a) => a.status === 'waiting').length,
  idle: $a.filter((a) => a.status === 'idle').length,
  mainAgents: $a.filter((a) => !a.parentAgentId).length,
  subAgents: $a.filter((a) => !!a.parentAgentId).length
}));

export const agentTree = derived(agents, ($a) => {
  const node = (agent: Agent): AgentNode => ({
    agent,
    children: $a.filter((c) => c.parentAgentId === agent.id).map(node)
  });
  return $a.filter((a) => !a.parentAgentId).map(node);
});

export const contextPercent = derived(contextUsage, ($c) =>
  $c.contextLimit > 0 ? Math.round(($c.inputTokens / $c.contextLimit) * 100) : 0
);

export const filteredMonitorEvents = derived([monitorEvents, monitorFilter], ([$e, $f]) =>
  $f === 'all' ? $e : $e.filter((e) => e.type === $f)
);

export const monitorStats = derived(monitorEvents, ($e) => {
  const recent = $e.slice(-100);
  const api = recent.filter((e) => e.type === 'api');
  const total = api.reduce((sum, e) => sum + (e.durationMs ?? 0), 0);
  return {
    totalEvents: $e.length,
    apiCalls: api.length,
    errors: recent.filter((e) => e.type === 'error').length,
    avgLatencyMs: api.length ? Math.round(total / api.length) : 0
  };
});

export const monitorTypeIcons: Record<string, string> = {
  api: '🔵',
  hook: '🟢',
  tool: '🟡',
  mcp: '🟣',
  agent: '🟠',
  error: '🔴',
  debug: '⚪'
};

/**
 * A view of a store that passes on at most one value per animation frame (the
 * latest). Views that show streamed text read through it.
 */
export function perFrame<T>(source: Readable<T>): Readable<T> {
  return readable(get(source), (set) => {
    let pending = false;
    let latest: T;
    let first = true;
    return source.subscribe((value) => {
      latest = value;
      if (first) {
        first = false;
        set(value);
        return;
      }
      if (pending) return;
      pending = true;
      nextFrame(() => {
        pending = false;
        set(latest);
      });
    });
  });
}

// ---------------------------------------------------------------- module state

// Hints brought by the last tool start that have not yet been counted.
let uncountedHints: KnowledgeHint[] = [];
let unlisteners: Unlisten[] = [];

/** Whether this window carries out the chat's side effects. */
export function ownsChat(): boolean {
  const label = windowLabel();
  return label === 'chat-detached' || (label === 'main' && !get(chatDetached));
}

function isMainWindow(): boolean {
  return windowLabel() === 'main';
}

// ---------------------------------------------------------------- helpers

const AGENT_TYPES: Record<string, string> = {
  main: 'main',
  'Main Agent': 'main',
  Main: 'main',
  explore: 'explore',
  Explore: 'explore',
  'general-purpose': 'explore',
  plan: 'plan',
  Plan: 'plan',
  bash: 'bash',
  Bash: 'bash',
  code: 'code',
  Code: 'code',
  implement: 'code',
  test: 'test',
  Test: 'test',
  review: 'review',
  Review: 'review'
};

export function normalizeAgentType(type: string | null | undefined): string {
  return (type != null && Object.prototype.hasOwnProperty.call(AGENT_TYPES, type) && AGENT_TYPES[type]) || 'explore';
}

const LANGUAGES: Record<string, string> = {
  ts: 'typescript', tsx: 'tsx', js: 'javascript', jsx: 'jsx', rs: 'rust', py: 'python', go: 'go',
  java: 'java', kt: 'kotlin', php: 'php', rb: 'ruby', sh: 'bash', bash: 'bash', zsh: 'bash',
  json: 'json', toml: 'toml', yaml: 'yaml', yml: 'yaml', html: 'html', css: 'css', scss: 'scss',
  svelte: 'svelte', vue: 'vue', md: 'markdown', sql: 'sql', nix: 'nix'
};

export function languageForPath(path: string): string {
  const ext = path.slice(path.lastIndexOf('.') + 1).toLowerCase();
  return Object.prototype.hasOwnProperty.call(LANGUAGES, ext) ? LANGUAGES[ext] : 'text';
}

function fileName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

function firstActiveAgent(): Agent | undefined {
  return get(agents).find((a) => a.status === 'active');
}

function setAgentStatus(id: string | undefined, status: string): void {
  agents.update((list) => list.map((a) => (a.id === id ? { ...a, status } : a)));
}

function stopAllAgents(): void {
  agents.update((list) => list.map((a) => (a.status === 'stopped' ? a : { ...a, status: 'stopped' })));
}

/** Index of the last "assistant" message after the last "user" message, or -1. */
function lastAssistantOfTurn(list: Message[]): number {
  for (let i = list.length - 1; i >= 0; i--) {
    if (list[i].role === 'user') return -1;
    if (list[i].role === 'assistant') return i;
  }
  return -1;
}

function replaceMessage(index: number, next: Message): void {
  messages.update((list) => {
    const copy = list.slice();
    copy[index] = next;
    return copy;
  });
}

function withHints(m: Message, hints: KnowledgeHint[]): Message | null {
  const have = new Set((m.knowledgeHints ?? []).map((h) => h.id));
  const fresh = hints.filter((h) => !have.has(h.id));
  return fresh.length ? { ...m, knowledgeHints: [...(m.knowledgeHints ?? []), ...fresh] } : null;
}

/** Adds hints to the turn's answer, or without a turn to the shown list's last answer. */
function addHintsToTurn(hints: KnowledgeHint[], turn: Turn | null): void {
  if (turn?.message) {
    const next = withHints(turn.message, hints);
    if (next) putTurnMessage(turn, next);
    return;
  }
  const list = get(messages);
  const i = lastAssistantOfTurn(list);
  if (i < 0) return;
  const next = withHints(list[i], hints);
  if (next) replaceMessage(i, next);
}

/** The message with a tool call of this id added, or that call updated when it is already there. */
function withToolCall(m: Message, call: MessageToolCall): Message {
  const old = m.toolCalls?.find((c) => c.id === call.id) ??
    m.parts?.find((pt): pt is ToolPart => pt.type === 'tool' && pt.call.id === call.id)?.call;
  if (!old) {
    return { ...m, toolCalls: [...(m.toolCalls ?? []), call], parts: [...(m.parts ?? []), { type: 'tool', call }] };
  }
  const next: MessageToolCall = { id: call.id, tool: call.tool, input: call.input, status: 'running', startedAt: old.startedAt };
  return {
    ...m,
    toolCalls: m.toolCalls?.some((c) => c.id === call.id)
      ? m.toolCalls.map((c) => (c.id === call.id ? next : c))
      : [...(m.toolCalls ?? []), next],
    parts: m.parts?.some((pt) => pt.type === 'tool' && pt.call.id === call.id)
      ? m.parts.map((pt) => (pt.type === 'tool' && pt.call.id === call.id ? { type: 'tool', call: next } : pt))
      : [...(m.parts ?? []), { type: 'tool', call: next }]
  };
}

function hasToolCall(m: Message, id: string): boolean {
  return !!(m.toolCalls?.some((c) => c.id === id) || m.parts?.some((pt) => pt.type === 'tool' && pt.call.id === id));
}

/** The message with text added to its content and its last text part. */
function withText(m: Message, text: string): Message {
  const parts = m.parts ? m.parts.slice() : [];
  const last = parts[parts.length - 1];
  if (last && last.type === 'text') parts[parts.length - 1] = { type: 'text', content: last.content + text };
  else parts.push({ type: 'text', content: text });
  return { ...m, content: m.content + text, parts };
}

/** The session id a host event names (hosts before the per-turn booking name none). */
function sessionOf(p: P): string | undefined {
  return typeof p?.sessionId === 'string' && p.sessionId ? p.sessionId : undefined;
}

/** Marks the end of an answer the agent could not finish; stored with it. */
export const CUT_OFF_MARK = '✂️ *Antwort abgebrochen*';
export const CONNECTION_LOST =
  '⚠️ Die Verbindung zum Agent ist abgerissen, die laufende Antwort wurde abgebrochen. Die nächste Nachricht startet den Agent neu.';

function lineCount(text: string | null | undefined): number {
  return (text ?? '').split('\n').length;
}

// ---------------------------------------------------------------- page functions

export function addMessage(role: string, content: string, agentId?: string): Message {
  const message: Message = {
    id: uuid(),
    role,
    content,
    parts: content ? [{ type: 'text', content }] : [],
    timestamp: new Date(),
    agentId
  };
  messages.update((list) => [...list, message]);
  return message;
}

function timeOf(m: Message): number {
  const t = m.timestamp.getTime();
  return Number.isNaN(t) ? 0 : t;
}

function byTime(list: Message[]): Message[] {
  return list.slice().sort((a, b) => timeOf(a) - timeOf(b));
}

export function mergeLoadedMessages(records: ChatMessageRecord[]): void {
  const loaded = byTime(
    records.map((r) => {
      const m: Message = { id: r.id, role: r.role, content: r.content ?? '', timestamp: new Date(r.timestamp) };
      if (r.role === 'assistant' && r.content) m.parts = [{ type: 'text', content: r.content }];
      if (r.model) m.model = r.model;
      if (r.agent_id) m.agentId = r.agent_id;
      if (Array.isArray(r.images) && r.images.length) m.images = r.images;
      return m;
    })
  );
  const ids = new Set(loaded.map((m) => m.id));
  const current = get(messages);
  // What only this page knows of a message outlives its reload.
  const before = new Map(current.filter((m) => m.checkpoints).map((m) => [m.id, m.checkpoints]));
  for (const m of loaded) if (before.has(m.id)) m.checkpoints = before.get(m.id);
  const kept = current.filter((m) => !ids.has(m.id));
  messages.set(kept.length === 0 ? loaded : byTime([...loaded, ...kept]));
}

export const setLoadedMessages = mergeLoadedMessages;

export function resetConversation(): void {
  agents.set([]);
  toolCalls.set([]);
  messages.set([]);
  isProcessing.set(false);
}

export const resetChatState = resetConversation;

export function toChatMessageRecord(message: Message, sessionId: string): ChatMessageRecord {
  return {
    id: message.id,
    session_id: sessionId,
    role: message.role,
    content: message.content,
    model: message.model || null,
    agent_id: message.agentId || null,
    timestamp: message.timestamp.toISOString()
  };
}

function toMonitorRecord(e: MonitorEvent): MonitorEventRecord {
  return {
    id: e.id,
    timestamp: e.timestamp.toISOString(),
    event_type: e.type,
    summary: e.summary,
    details: JSON.stringify(e.details),
    agent_id: e.agentId ?? null,
    session_id: null,
    // The store keeps whole milliseconds; a fractional duration would be refused.
    duration_ms: typeof e.durationMs === 'number' && Number.isFinite(e.durationMs) ? Math.round(e.durationMs) : null,
    error: e.error ?? null
  };
}

function fromMonitorRecord(r: MonitorEventRecord): MonitorEvent {
  const e: MonitorEvent = {
    id: r.id,
    timestamp: new Date(r.timestamp),
    type: r.event_type,
    summary: r.summary,
    details: r.details ? JSON.parse(r.details) : {}
  };
  if (r.agent_id != null) e.agentId = r.agent_id;
  if (r.duration_ms != null) e.durationMs = r.duration_ms;
  if (r.error != null) e.error = r.error;
  return e;
}

export interface MonitorExtra {
  agentId?: string;
  durationMs?: number;
  error?: string;
}

export function addMonitorEvent(
  type: string,
  summary: string,
  details?: Record<string, unknown> | null,
  extra: MonitorExtra = {}
): MonitorEvent {
  const event: MonitorEvent = { id: uuid(), timestamp: new Date(), type, summary, details: details ?? {} };
  for (const [k, v] of Object.entries(extra)) if (v != null) (event as unknown as Record<string, unknown>)[k] = v;
  monitorEvents.update((list) => {
    const next = [...list, event];
    return next.length > 1000 ? next.slice(next.length - 1000) : next;
  });
  if (ownsChat()) {
    invoke('save_monitor_event', { event: toMonitorRecord(event) }).catch((e) =>
      console.warn('Monitor-Event konnte nicht gespeichert werden:', e)
    );
  }
  return event;
}

export async function loadMonitorEvents(limit: number): Promise<void> {
  try {
    const records = await invoke<MonitorEventRecord[]>('load_monitor_events', { limit });
    const list = (records ?? []).slice().reverse().map(fromMonitorRecord);
    monitorEvents.set(list);
    console.log(`📊 ${list.length} Monitor-Events aus DB geladen`);
  } catch (e) {
    console.error('Fehler beim Laden der Monitor-Events:', e);
  }
}

export async function clearMonitorEvents(): Promise<void> {
  const n = get(monitorEvents).length;
  monitorEvents.set([]);
  selectedMonitorEventId.set(null);
  try {
    await invoke('clear_all_monitor_events');
    console.log(`🗑️ ${n} Monitor-Events aus DB gelöscht`);
  } catch (e) {
    console.warn('Monitor-Events konnten nicht aus DB gelöscht werden:', e);
  }
}

export async function loadSessionHints(projectName?: string | null): Promise<void> {
  try {
    const text = await invoke<string | null>('get_session_hints', { projectName: projectName ?? null });
    if (typeof text === 'string' && text.length > 0) {
      console.log('📋 Proaktive Session-Hints geladen:', text.length, 'Bytes');
      const details: Record<string, unknown> = { hintSize: text.length };
      if (projectName) details.projectName = projectName;
      addMonitorEvent('hook', `Proaktive KB-Hints geladen (~${Math.ceil(text.length / 4)} Token)`, details);
    }
  } catch (e) {
    console.debug('Session-Hints nicht verfügbar:', e);
  }
}

interface SearchHit {
  id: string;
  session_id: string;
  snippet: string;
  timestamp?: string | null;
  session_title?: string | null;
}

function hitDate(timestamp: string | null | undefined): string {
  if (!timestamp) return '';
  const d = new Date(timestamp);
  return Number.isNaN(d.getTime()) ? '' : `${d.getDate()}.${d.getMonth() + 1}.${d.getFullYear()}`;
}

/** Looks once per turn for an earlier answer to the turn's question and attaches the best hit to the turn. */
export async function recallPastAnswer(turn: Turn): Promise<void> {
  if (turn.recallDone) return;
  turn.recallDone = true;
  try {
    let query = turn.prompt ?? undefined;
    if (query === undefined && showsTurn(turn)) {
      const list = get(messages);
      for (let i = list.length - 1; i >= 0; i--) {
        if (list[i].role === 'user' && !isBlank(list[i].content)) {
          query = list[i].content;
          break;
        }
      }
    }
    if (!query || query.length < 10) return;
    const sessionId = turn.sessionId;
    const args: Record<string, unknown> = { query, limit: 1 };
    if (sessionId) args.currentSessionId = sessionId;
    const hits = await invoke<SearchHit[]>('search_past_messages', args);
    const hit = hits?.[0];
    if (!hit) return;
    const digits = String(hit.id ?? '').replace(/\D/g, '').slice(0, 9);
    const n = digits ? Number(digits) : 0;
    const title = hit.session_title
      ? `🕒 Schon mal beantwortet · ${hit.session_title}`
      : `🕒 Schon mal beantwortet · Session vom ${hitDate(hit.timestamp)}`;
    addHintsToTurn(
      [{ id: n ? -n : -1, category: 'recall', title, content: hit.snippet, tags: hit.session_id, priority: 0 }],
      turn
    );
  } catch (e) {
    console.debug('Cross-Session-Recall fehlgeschlagen:', e);
  }
}

async function saveAssistantMessage(message: Message, sessionId: string | null): Promise<void> {
  if (!sessionId) return;
  try {
    await invoke('save_message', { message: toChatMessageRecord(message, sessionId) });
    console.log('💾 Nachricht gespeichert:', message.role);
  } catch (e) {
    console.error('Fehler beim Speichern der Nachricht:', e);
  }
}

/**
 * Empties the active knowledge hints; those entries are then not counted as
 * hits when the running tool ends.
 */
export function dismissActiveKnowledgeHints(): void {
  const ids = new Set(get(activeKnowledgeHints).map((h) => h.id));
  activeKnowledgeHints.set([]);
  uncountedHints = uncountedHints.filter((h) => !ids.has(h.id));
}

// ---------------------------------------------------------------- event handlers

type P = Record<string, any>;

function onSessionCreated(p: P): void {
  if (!ownsChat()) return;
  invoke('fire_hook', { event: 'SessionStart', summary: JSON.stringify({ sessionId: p?.id }) }).catch((e) =>
    console.debug('SessionStart-Hook fehlgeschlagen:', e)
  );
  void loadSessionHints();
}

function onAgentStarted(p: P): void {
  const id: string = p?.id ?? uuid();
  const type = p?.type ? normalizeAgentType(p.type) : 'main';
  const agent: Agent = {
    id,
    type,
    status: 'active',
    task: p?.task || 'Verarbeite...',
    startedAt: new Date(),
    toolCalls: [],
    depth: 0,
    model: p?.model ?? undefined
  };
  agents.update((list) => [...list, agent]);
  openTurn(id, sessionOf(p), type === 'main');
}

/** Stores a turn's unfinished answer, marked as cut off; a turn that streamed no text leaves nothing. */
function cutOff(turn: Turn): Promise<void> {
  const m = turn.message;
  if (!m || isBlank(m.content)) return Promise.resolve();
  const next = withText(m, `\n\n${CUT_OFF_MARK}`);
  putTurnMessage(turn, next);
  return ownsChat() ? saveAssistantMessage(next, turn.sessionId) : Promise.resolve();
}

async function onAgentStopped(p: P): Promise<void> {
  setAgentStatus(p?.id, 'stopped');
  const turn = turnOfAgent(p?.id);
  if (!turn) {
    if (!get(agents).some((a) => a.status === 'active')) syncWorking();
    return;
  }
  // A turn that stops before its result was ended by the agent (a query closed under it).
  const saving = turn.resulted ? Promise.resolve() : cutOff(turn);
  endTurn(turn);
  await saving;
}

/** Every open turn is over: answers without a result are stored as cut off. */
function endOpenTurns(): Turn[] {
  const cut = endAllTurns().filter((t) => !t.resulted);
  for (const t of cut) void cutOff(t);
  return cut;
}

function onAllStopped(): void {
  stopAllAgents();
  endOpenTurns();
  isProcessing.set(false);
  currentTool.set(null);
  processingPhase.set('idle');
}

function onBridgeDisconnected(p: P): void {
  console.warn('🔌 Verbindung zur Bridge verloren', p?.sessionIds ?? '');
  const cut = endOpenTurns();
  stopAllAgents();
  isProcessing.set(false);
  currentTool.set(null);
  processingPhase.set('idle');
  if (cut.length) addMessage('system', CONNECTION_LOST);
}

function onSubagentStarted(p: P): void {
  processingPhase.set('subagent');
  const parent = get(agents).find((a) => a.id === p?.parentAgentId);
  const agent: Agent = {
    id: p?.id ?? uuid(),
    type: p?.type ? normalizeAgentType(p.type) : 'explore',
    status: 'active',
    task: p?.task || 'Subagent-Aufgabe',
    startedAt: new Date(),
    toolCalls: [],
    parentAgentId: p?.parentAgentId ?? undefined,
    depth: parent ? parent.depth + 1 : 0,
    model: p?.model ?? undefined
  };
  // The bridge announces a sub-agent twice: first under the host's agent-started,
  // then with its parent here. One agent, one entry: this one takes its place.
  agents.update((list) =>
    list.some((a) => a.id === agent.id) ? list.map((a) => (a.id === agent.id ? agent : a)) : [...list, agent]
  );
}

function onSubagentStopped(p: P): void {
  setAgentStatus(p?.id, 'stopped');
}

async function onToolStart(p: P): Promise<void> {
  const id: string = p?.id ?? uuid();
  const tool: string = p?.tool || 'unknown';
  const input: unknown = p?.input ?? {};
  const turn = turnOf(sessionOf(p));
  if (turn || showsEventOf(sessionOf(p))) {
    turnTool(turn, { tool, input });
    turnPhase(turn, 'tool-use');
  }

  // A repeated start of the same call updates its entry.
  const known = get(toolCalls).find((c) => c.id === id);
  const agent = known ? get(agents).find((a) => a.id === known.agentId) : firstActiveAgent();
  if (agent) {
    const call: ToolCall = known
      ? { id, agentId: known.agentId, tool, args: input, status: 'running', startedAt: known.startedAt }
      : { id, agentId: agent.id, tool, args: input, status: 'running', startedAt: new Date() };
    toolCalls.update((list) => (known ? list.map((c) => (c.id === id ? call : c)) : [...list, call]));
    agents.update((list) =>
      list.map((a) =>
        a.id !== agent.id
          ? a
          : {
              ...a,
              toolCalls: a.toolCalls.some((c) => c.id === id)
                ? a.toolCalls.map((c) => (c.id === id ? call : c))
                : [...a.toolCalls, call]
            }
      )
    );
  }

  const call: MessageToolCall = { id, tool, input, status: 'running', startedAt: new Date() };
  if (turn?.message) {
    putTurnMessage(turn, withToolCall(turn.message, call));
  } else if (showsEventOf(sessionOf(p))) {
    const list = get(messages);
    const i = lastAssistantOfTurn(list);
    if (i >= 0) {
      replaceMessage(i, withToolCall(list[i], call));
    } else {
      messages.set([
        ...list,
        { id: `m-tool-${Date.now()}`, role: 'assistant', content: '', parts: [{ type: 'tool', call }], timestamp: new Date(), toolCalls: [call] }
      ]);
    }
  }

  if (!ownsChat()) return;
  invoke('fire_hook', { event: 'PreToolUse', summary: JSON.stringify({ tool, input }) }).catch((e) =>
    console.debug('PreToolUse-Hook fehlgeschlagen:', e)
  );
  let command: unknown;
  if (input && typeof input === 'object' && !Array.isArray(input)) {
    const o = input as P;
    command = o.command ?? o.file_path ?? undefined;
  }
  try {
    const hints = await invoke<KnowledgeHint[]>('get_tool_hints', { tool, command });
    if (Array.isArray(hints) && hints.length > 0) {
      activeKnowledgeHints.set(hints);
      uncountedHints = hints;
      console.log('💡 Wissens-Hints geladen:', hints.map((h) => h.title));
      addHintsToTurn(hints, turn);
    }
  } catch (e) {
    console.debug('Wissens-Hints nicht verfügbar:', e);
  }
}

function completedCall(m: Message, id: string, ok: boolean, output: string, now: Date): Message | null {
  const old = m.toolCalls?.find((c) => c.id === id) ??
    m.parts?.find((pt): pt is ToolPart => pt.type === 'tool' && pt.call.id === id)?.call;
  if (!old) return null;
  const done: MessageToolCall = { ...old, status: ok ? 'done' : 'error', result: output, completedAt: now };
  return {
    ...m,
    toolCalls: m.toolCalls?.map((c) => (c.id === id ? done : c)),
    parts: m.parts?.map((pt) => (pt.type === 'tool' && pt.call.id === id ? { type: 'tool', call: done } : pt))
  };
}

function onToolEnd(p: P): void {
  const id: string | undefined = p?.id;
  const ok = p?.success === true;
  const output: string = typeof p?.output === 'string' ? p.output : p?.output == null ? '' : String(p.output);
  const tool: string = p?.tool || 'unknown';
  const turn = turnOfTool(id) ?? turnOf(sessionOf(p));
  if (turn || showsEventOf(sessionOf(p))) {
    turnTool(turn, null);
    turnPhase(turn, 'thinking');
  }
  const now = new Date();

  const calls = get(toolCalls);
  let ci = calls.findIndex((c) => c.id === id);
  if (ci < 0) ci = calls.findLastIndex((c) => c.status === 'running');
  if (ci >= 0) {
    const done: ToolCall = { ...calls[ci], status: ok ? 'completed' : 'failed', completedAt: now, result: output };
    const copy = calls.slice();
    copy[ci] = done;
    toolCalls.set(copy);
    agents.update((list) =>
      list.map((a) =>
        a.id === done.agentId ? { ...a, toolCalls: a.toolCalls.map((c) => (c.id === done.id ? done : c)) } : a
      )
    );
  }

  const fromTurn = turn?.message && id !== undefined ? completedCall(turn.message, id, ok, output, now) : null;
  if (turn && fromTurn) {
    putTurnMessage(turn, fromTurn);
  } else if (id !== undefined && showsEventOf(sessionOf(p))) {
    const list = get(messages);
    for (let i = list.length - 1; i >= 0; i--) {
      const next = completedCall(list[i], id, ok, output, now);
      if (!next) continue;
      replaceMessage(i, next);
      break;
    }
  }

  if (!ownsChat()) return;
  if (ok) {
    const counted = uncountedHints;
    uncountedHints = [];
    for (const h of counted) invoke('track_knowledge_hit', { id: h.id }).catch(() => {});
  }
  invoke('fire_hook', {
    event: 'PostToolUse',
    summary: JSON.stringify({ tool, success: ok, hasOutput: output.length > 0 })
  }).catch((e) => console.debug('PostToolUse-Hook fehlgeschlagen:', e));
  if (!ok && output.length > 0) {
    invoke<P | null>('detect_issue', { errorMessage: output, context: tool })
      .then((pattern) => {
        if (!pattern) return;
        console.log('🔍 Bekanntes Problem erkannt:', pattern.name);
        addMonitorEvent('error', `Bekanntes Problem: ${pattern.name}`, {
          patternId: pattern.id,
          beschreibung: pattern.description,
          loesung: pattern.new_approach,
          toolId: id,
          tool,
          fehlerAuszug: output.slice(0, 200)
        });
      })
      .catch((e) => console.debug('Problem-Erkennung fehlgeschlagen:', e));
    void trackToolError(output, tool);
  }
}

function onClaudeText(p: P): void {
  const turn = runningTurn();
  // Text no running turn owns (it arrived after the turn ended) changes nothing.
  if (!turn) return;
  turnPhase(turn, 'streaming');
  const text = typeof p?.text === 'string' ? p.text : '';
  // Only the streaming message changes: its content and its last text part.
  if (turn.message && text) putTurnMessage(turn, withText(turn.message, text), true);
  if (ownsChat()) void recallPastAnswer(turn);
}

async function onClaudeResult(p: P): Promise<void> {
  const owner = ownsChat();
  const cost = typeof p?.cost === 'number' ? p.cost : undefined;
  const tokens = p?.tokens && typeof p.tokens === 'object' ? p.tokens : undefined;
  const failed = p?.error === true;
  const resultText = typeof p?.text === 'string' ? p.text : '';
  console.log(
    '📊 Ergebnis:',
    cost != null ? `$${cost.toFixed(4)}` : '-',
    tokens ?? '-',
    p?.model ?? '-',
    p?.session_id ?? '-'
  );

  const turn = turnOf(sessionOf(p));
  const sessionId = turn ? turn.sessionId : (sessionOf(p) ?? get(currentSessionId));
  if (turn?.message) {
    turn.resulted = true;
    const m = turn.message;
    // The result's text stands for the answer when nothing streamed; a failed
    // turn always shows its error, after whatever streamed before it.
    let next: Message = { ...m };
    if (isBlank(m.content)) {
      if (resultText) next = { ...m, content: resultText, parts: [...(m.parts ?? []), { type: 'text', content: resultText }] };
    } else if (failed && resultText) {
      next = withText(m, `\n\n${resultText}`);
    }
    if (p?.model) next.model = p.model;
    putTurnMessage(turn, next);
    if (owner && !isBlank(next.content)) {
      await saveAssistantMessage(next, turn.sessionId);
      if (!failed) presentPlan(next.content).catch((e) => console.debug('Plan-Slides fehlgeschlagen:', e));
    }
  }

  if (p?.model) currentModel.set(p.model);

  // The host books the turn's figures to its session; shown at once, then read back.
  if (sessionId === get(currentSessionId) && (tokens || (cost != null && cost !== 0))) {
    const input = Number(tokens?.input) || 0;
    const output = Number(tokens?.output) || 0;
    const s = get(sessionStats);
    sessionStats.set({
      totalTokensIn: s.totalTokensIn + input,
      totalTokensOut: s.totalTokensOut + output,
      totalCost: s.totalCost + (cost ?? 0),
      messageCount: s.messageCount + 1
    });
    if (input !== 0) contextUsage.update((c) => ({ ...c, inputTokens: input, outputTokens: output }));
  }
  if (sessionId && (owner || isMainWindow())) await refreshSession(sessionId);
}

function onAgentsStopped(): void {
  stopAllAgents();
  endOpenTurns();
  toolCalls.set([]);
  currentTool.set(null);
  processingPhase.set('idle');
  isProcessing.set(false);
}

function onModeChanged(p: P): void {
  if (typeof p?.mode === 'string') agentMode.set(p.mode);
}

function onMonitor(p: P): void {
  addMonitorEvent(p?.type ?? 'debug', p?.summary ?? '', p?.details, {
    agentId: p?.agentId,
    durationMs: p?.durationMs,
    error: p?.error
  });
}

function onFileChange(p: P): void {
  const filePath: string = p?.filePath ?? '';
  const change: PendingChange = {
    toolId: p?.toolId,
    tool: p?.tool,
    filePath,
    contentBefore: p?.contentBefore ?? '',
    contentAfter: p?.contentAfter ?? '',
    timestamp: new Date()
  };
  pendingChanges.update((list) => [...list, change]);
  markCheckpoint(change.toolId, sessionOf(p));
  const name = fileName(filePath);
  addMonitorEvent('tool', `Datei geaendert: ${name}`, {
    toolId: change.toolId,
    tool: change.tool,
    filePath,
    addedLines: lineCount(change.contentAfter) - lineCount(change.contentBefore)
  });
  if (!ownsChat()) return;
  invoke('presentation_send_slide_if_open', {
    slide: {
      type: 'file-edit',
      content: '',
      title: name || filePath,
      language: languageForPath(filePath),
      file_path: filePath,
      before: change.contentBefore,
      after: change.contentAfter
    }
  }).catch(() => {});
}

/** A file change has a checkpoint: the answer holding its tool call can be set back to it. */
function markCheckpoint(toolId: unknown, sessionId: string | undefined): void {
  if (typeof toolId !== 'string' || !toolId) return;
  const add = (m: Message): Message => ({ ...m, checkpoints: [...(m.checkpoints ?? []).filter((t) => t !== toolId), toolId] });
  const turn = turnOfTool(toolId) ?? turnOf(sessionId);
  if (turn?.message && hasToolCall(turn.message, toolId)) {
    putTurnMessage(turn, add(turn.message));
    return;
  }
  if (!showsEventOf(sessionId)) return;
  const list = get(messages);
  const i = list.findLastIndex((m) => hasToolCall(m, toolId));
  if (i >= 0) replaceMessage(i, add(list[i]));
}

const HANDLERS: [string, (payload: P) => unknown][] = [
  ['bridge-ready', () => console.log('✅ Bridge bereit')],
  ['session-created', onSessionCreated],
  ['agent-started', onAgentStarted],
  ['agent-stopped', onAgentStopped],
  ['all-stopped', onAllStopped],
  ['subagent-started', onSubagentStarted],
  ['subagent-stopped', onSubagentStopped],
  ['tool-start', onToolStart],
  ['tool-end', onToolEnd],
  ['claude-text', onClaudeText],
  ['claude-result', onClaudeResult],
  ['agents-stopped', onAgentsStopped],
  ['mode-changed', onModeChanged],
  ['monitor', onMonitor],
  ['file-change', onFileChange],
  ['bridge-disconnected', onBridgeDisconnected]
];

export async function setupEventListeners(): Promise<void> {
  console.log('🎧 Initialisiere Event-Listener...');
  teardownEventListeners();
  await loadMonitorEvents(500);
  if (isMainWindow()) {
    invoke<number>('rebuild_messages_fts')
      .then((n) => {
        if (typeof n === 'number' && n > 0) console.log(`🔍 FTS5: ${n} Messages indiziert`);
      })
      .catch((e) => console.debug('FTS5-Neuaufbau nicht möglich:', e));
  }
  for (const [event, handler] of HANDLERS) {
    unlisteners.push(await listen<P>(event, (e) => void handler(e.payload)));
  }
  console.log('✅ Event-Listener initialisiert');
}

export function teardownEventListeners(): void {
  const list = unlisteners;
  unlisteners = [];
  for (const off of list) off().catch(() => {});
}
