// What the agent's host events do while it works: a turn's start and end, its
// tools, streamed text and result, file changes and a lost connection. Each
// handler changes the conversation, the agents and the turns; the window that
// owns the chat also carries out the follow-up commands (saving, hooks, hints,
// hit counting, slides). state/wiring.ts names the event of each.
import { invoke } from '$lib/host';
import type {
  AgentStarted,
  AgentStopped,
  BridgeDisconnected,
  ClaudeResult,
  ClaudeText,
  FileChange,
  SubagentStarted,
  ToolEnd,
  ToolStart
} from '$lib/host/events';
import { presentPlan } from '$lib/planSlides';
import { isBlank, uuid } from '$lib/util';
import { addSubagent, agentsState, normalizeAgentType, type Agent, type ToolCall } from './agents.svelte';
import {
  addMessage,
  completedCall,
  conversation,
  CONNECTION_LOST,
  CUT_OFF_MARK,
  hasToolCall,
  lastAssistantOfTurn,
  replaceMessage,
  saveMessage,
  withResultText,
  withText,
  withToolCall,
  type Message,
  type MessageToolCall,
  type PendingChange
} from './conversation.svelte';
import { trackToolError } from './errorTracking';
import { countHintHits, loadSessionHints, loadToolHints, recallPastAnswer } from './hints.svelte';
import { addMonitorEvent } from './monitor.svelte';
import {
  endAllTurns,
  endTurn,
  openTurn,
  putTurnMessage,
  refreshSession,
  runningTurn,
  sessionState,
  showsEventOf,
  syncWorking,
  turnOf,
  turnOfAgent,
  turnOfTool,
  turnPhase,
  turnTool,
  type Turn
} from './session.svelte';
import { clearAllTurnNotices, clearTurnNotice } from './turnNotices.svelte';
import { isMainWindow, ownsChat } from './windows.svelte';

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

function lineCount(text: string | null | undefined): number {
  return (text ?? '').split('\n').length;
}

/** The session id a host event names (hosts before the per-turn booking name none). */
function sessionOf(p: { sessionId?: unknown } | null | undefined): string | undefined {
  return typeof p?.sessionId === 'string' && p.sessionId ? p.sessionId : undefined;
}

/** A known problem the knowledge base recognised in a tool's error. */
interface DetectedIssue {
  id?: unknown;
  name?: string;
  description?: unknown;
  new_approach?: unknown;
}

// ---------------------------------------------------------------- sessions

export function onSessionCreated(p: { id?: string } | null): void {
  if (!ownsChat()) return;
  invoke('fire_hook', { event: 'SessionStart', summary: JSON.stringify({ sessionId: p?.id }) }).catch((e) =>
    console.debug('SessionStart-Hook fehlgeschlagen:', e)
  );
  void loadSessionHints();
}

// ---------------------------------------------------------------- agents and turns

export function onAgentStarted(p: AgentStarted | null): void {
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
  agentsState.add(agent);
  openTurn(id, sessionOf(p), type === 'main');
}

/** Stores a turn's unfinished answer, marked as cut off; a turn that streamed no text leaves nothing. */
function cutOff(turn: Turn): Promise<void> {
  const m = turn.message;
  if (!m || isBlank(m.content)) return Promise.resolve();
  const next = withText(m, `\n\n${CUT_OFF_MARK}`);
  putTurnMessage(turn, next);
  return ownsChat() ? saveMessage(next, turn.sessionId) : Promise.resolve();
}

export async function onAgentStopped(p: AgentStopped | null): Promise<void> {
  agentsState.setStatus(p?.id, 'stopped');
  const turn = turnOfAgent(p?.id);
  if (!turn) {
    if (!agentsState.list.some((a) => a.status === 'active')) syncWorking();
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

export function onAllStopped(): void {
  clearAllTurnNotices();
  agentsState.stopAll();
  endOpenTurns();
  conversation.isProcessing = false;
  conversation.currentTool = null;
  conversation.processingPhase = 'idle';
}

export function onBridgeDisconnected(p: BridgeDisconnected | null): void {
  console.warn('🔌 Verbindung zur Bridge verloren', p?.sessionIds ?? '');
  clearAllTurnNotices();
  const cut = endOpenTurns();
  agentsState.stopAll();
  conversation.isProcessing = false;
  conversation.currentTool = null;
  conversation.processingPhase = 'idle';
  if (cut.length) addMessage('system', CONNECTION_LOST);
}

export function onSubagentStarted(p: SubagentStarted | null): void {
  conversation.processingPhase = 'subagent';
  addSubagent(p);
}

export function onAgentsStopped(): void {
  clearAllTurnNotices();
  agentsState.stopAll();
  endOpenTurns();
  agentsState.toolCalls = [];
  conversation.currentTool = null;
  conversation.processingPhase = 'idle';
  conversation.isProcessing = false;
}

// ---------------------------------------------------------------- tools

export async function onToolStart(p: ToolStart | null): Promise<void> {
  clearTurnNotice(p?.sessionId);
  const id: string = p?.id ?? uuid();
  const tool: string = p?.tool || 'unknown';
  const input: unknown = p?.input ?? {};
  const turn = turnOf(sessionOf(p));
  if (turn || showsEventOf(sessionOf(p))) {
    turnTool(turn, { tool, input });
    turnPhase(turn, 'tool-use');
  }

  // A repeated start of the same call updates its entry.
  const known = agentsState.toolCalls.find((c) => c.id === id);
  const agent = known ? agentsState.list.find((a) => a.id === known.agentId) : agentsState.firstActive();
  if (agent) {
    const call: ToolCall = known
      ? { id, agentId: known.agentId, tool, args: input, status: 'running', startedAt: known.startedAt }
      : { id, agentId: agent.id, tool, args: input, status: 'running', startedAt: new Date() };
    const calls = agentsState.toolCalls;
    agentsState.toolCalls = known ? calls.map((c) => (c.id === id ? call : c)) : [...calls, call];
    agentsState.list = agentsState.list.map((a) =>
      a.id !== agent.id
        ? a
        : {
            ...a,
            toolCalls: a.toolCalls.some((c) => c.id === id)
              ? a.toolCalls.map((c) => (c.id === id ? call : c))
              : [...a.toolCalls, call]
          }
    );
  }

  const call: MessageToolCall = { id, tool, input, status: 'running', startedAt: new Date() };
  if (turn?.message) {
    putTurnMessage(turn, withToolCall(turn.message, call));
  } else if (showsEventOf(sessionOf(p))) {
    const list = conversation.messages;
    const i = lastAssistantOfTurn(list);
    if (i >= 0) {
      replaceMessage(i, withToolCall(list[i], call));
    } else {
      conversation.messages = [
        ...list,
        { id: `m-tool-${Date.now()}`, role: 'assistant', content: '', parts: [{ type: 'tool', call }], timestamp: new Date(), toolCalls: [call] }
      ];
    }
  }

  if (!ownsChat()) return;
  invoke('fire_hook', { event: 'PreToolUse', summary: JSON.stringify({ tool, input }) }).catch((e) =>
    console.debug('PreToolUse-Hook fehlgeschlagen:', e)
  );
  await loadToolHints(tool, input, turn);
}

export function onToolEnd(p: ToolEnd | null): void {
  const id: string | undefined = p?.id;
  const ok = p?.success === true;
  // A refused call never ran: no failure of the tool, no problem to look up.
  const refused = !ok && p?.refused === true;
  const output: string = typeof p?.output === 'string' ? p.output : p?.output == null ? '' : String(p.output);
  const tool: string = p?.tool || 'unknown';
  const turn = turnOfTool(id) ?? turnOf(sessionOf(p));
  if (turn || showsEventOf(sessionOf(p))) {
    turnTool(turn, null);
    turnPhase(turn, 'thinking');
  }
  const now = new Date();

  const calls = agentsState.toolCalls;
  let ci = calls.findIndex((c) => c.id === id);
  if (ci < 0) ci = calls.findLastIndex((c) => c.status === 'running');
  if (ci >= 0) {
    const done: ToolCall = { ...calls[ci], status: ok ? 'completed' : 'failed', completedAt: now, result: output };
    const copy = calls.slice();
    copy[ci] = done;
    agentsState.toolCalls = copy;
    agentsState.list = agentsState.list.map((a) =>
      a.id === done.agentId ? { ...a, toolCalls: a.toolCalls.map((c) => (c.id === done.id ? done : c)) } : a
    );
  }

  const fromTurn = turn?.message && id !== undefined ? completedCall(turn.message, id, ok, output, now, refused) : null;
  if (turn && fromTurn) {
    putTurnMessage(turn, fromTurn);
  } else if (id !== undefined && showsEventOf(sessionOf(p))) {
    const list = conversation.messages;
    for (let i = list.length - 1; i >= 0; i--) {
      const next = completedCall(list[i], id, ok, output, now, refused);
      if (!next) continue;
      replaceMessage(i, next);
      break;
    }
  }

  if (!ownsChat()) return;
  if (ok) countHintHits();
  invoke('fire_hook', {
    event: 'PostToolUse',
    summary: JSON.stringify({ tool, success: ok, hasOutput: output.length > 0 })
  }).catch((e) => console.debug('PostToolUse-Hook fehlgeschlagen:', e));
  if (!ok && !refused && output.length > 0) {
    invoke<DetectedIssue | null>('detect_issue', { errorMessage: output, context: tool })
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

// ---------------------------------------------------------------- text and result

export function onClaudeText(p: ClaudeText | null): void {
  const turn = runningTurn();
  // Text no running turn owns (it arrived after the turn ended) changes nothing.
  if (!turn) return;
  clearTurnNotice(turn.sessionId);
  turnPhase(turn, 'streaming');
  const text = typeof p?.text === 'string' ? p.text : '';
  // Only the streaming message changes: its content and its last text part.
  if (turn.message && text) putTurnMessage(turn, withText(turn.message, text), true);
  if (ownsChat()) void recallPastAnswer(turn);
}

export async function onClaudeResult(p: ClaudeResult | null): Promise<void> {
  clearTurnNotice(p?.sessionId);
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
  const sessionId = turn ? turn.sessionId : (sessionOf(p) ?? sessionState.id);
  if (turn?.message) {
    turn.resulted = true;
    const m = turn.message;
    // The result's text stands for the answer when nothing streamed, and for
    // its last words when what streamed of them differs; a failed turn always
    // shows its error, after whatever streamed before it, and is marked as
    // broken off.
    let next: Message = { ...m };
    if (isBlank(m.content)) {
      if (resultText) next = { ...m, content: resultText, parts: [...(m.parts ?? []), { type: 'text', content: resultText }] };
    } else if (failed) {
      next = { ...(resultText ? withText(m, `\n\n${resultText}`) : m), brokenOff: true };
    } else {
      next = { ...withResultText(m, resultText) };
    }
    if (p?.model) next.model = p.model;
    putTurnMessage(turn, next);
    // An answer of tool calls alone is stored too, with its parts.
    if (owner && (!isBlank(next.content) || next.toolCalls?.length)) {
      await saveMessage(next, turn.sessionId);
      if (!failed) presentPlan(next.content).catch((e) => console.debug('Plan-Slides fehlgeschlagen:', e));
    }
  }

  if (p?.model) agentsState.model = p.model;

  // The host books the turn's figures to its session; shown at once, then read back.
  if (sessionId === sessionState.id && (tokens || (cost != null && cost !== 0))) {
    const input = Number(tokens?.input) || 0;
    const output = Number(tokens?.output) || 0;
    const s = sessionState.stats;
    sessionState.stats = {
      totalTokensIn: s.totalTokensIn + input,
      totalTokensOut: s.totalTokensOut + output,
      totalCost: s.totalCost + (cost ?? 0),
      messageCount: s.messageCount + 1
    };
    if (input !== 0) sessionState.contextUsage = { ...sessionState.contextUsage, inputTokens: input, outputTokens: output };
  }
  if (sessionId && (owner || isMainWindow())) await refreshSession(sessionId);
}

// ---------------------------------------------------------------- file changes

export function onFileChange(p: FileChange | null): void {
  const filePath: string = p?.filePath ?? '';
  const change: PendingChange = {
    toolId: p?.toolId as string,
    tool: p?.tool as string,
    filePath,
    contentBefore: p?.contentBefore ?? '',
    contentAfter: p?.contentAfter ?? '',
    timestamp: new Date()
  };
  if (p?.noText === 'too-large' || p?.noText === 'binary' || p?.noText === 'unreadable') change.noText = p.noText;
  if (p?.restorable === false) change.restorable = false;
  conversation.pendingChanges = [...conversation.pendingChanges, change];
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
  const list = conversation.messages;
  const i = list.findLastIndex((m) => hasToolCall(m, toolId));
  if (i >= 0) replaceMessage(i, add(list[i]));
}
