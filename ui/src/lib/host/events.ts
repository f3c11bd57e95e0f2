// Every event the page hears, by name, with its payload: the program's host
// events and the page events windows send each other. The program fills the
// payloads from outside the page, so handlers still check what they read.

/** One agent stopped (main or sub-agent). */
export interface AgentStopped {
  id?: string;
  sessionId?: string;
}

export interface AgentStarted {
  id?: string;
  type?: string | null;
  task?: string | null;
  model?: string | null;
  sessionId?: string;
}

export interface SubagentStarted {
  id?: string;
  parentAgentId?: string | null;
  type?: string | null;
  task?: string | null;
  model?: string | null;
}

export interface ToolStart {
  id?: string;
  tool?: string;
  input?: unknown;
  sessionId?: string;
}

export interface ToolEnd {
  id?: string;
  tool?: string;
  success?: boolean;
  /** The call never ran: a blocked pattern, a deny rule, the user's refusal or a cancelled wait; `output` says why. */
  refused?: boolean;
  output?: unknown;
  sessionId?: string;
}

export interface ClaudeText {
  text?: string;
  sessionId?: string;
}

export interface ClaudeResult {
  text?: string;
  cost?: number;
  tokens?: { input?: number; output?: number } | null;
  /** The turn failed; `text` then holds the error. */
  error?: boolean;
  model?: string | null;
  /** The agent's own session id. */
  session_id?: string | null;
  sessionId?: string;
}

export interface ModeChanged {
  mode?: string;
}

/** A monitor line from the bridge. */
export interface MonitorNotice {
  type?: string;
  summary?: string;
  details?: Record<string, unknown> | null;
  agentId?: string;
  durationMs?: number;
  error?: string;
}

export interface FileChange {
  toolId?: string;
  tool?: string;
  filePath?: string;
  contentBefore?: string | null;
  contentAfter?: string | null;
  /** Why a side came without its text: "too-large", "binary" or "unreadable"; null when both are text. */
  noText?: string | null;
  /** Whether the content before was kept, so the change can be set back. */
  restorable?: boolean;
  sessionId?: string;
}

export interface BridgeDisconnected {
  sessionIds?: string[];
}

/** The session a window shows ("session-selected"); `asked` when it answers "session-sync". */
export interface SessionSelected {
  id?: string | null;
  project?: { id: string; name: string; working_dir: string } | null;
  asked?: boolean;
}

export interface ClipboardChanged {
  content?: unknown;
  content_type?: unknown;
  suggestion?: unknown;
}

/** Payload of "guard-check"; the agent's own calls add their tool call and session and `source: "agent"`. */
export interface GuardCheck {
  allowed: boolean;
  command: string;
  needs_confirmation: boolean;
  risk: string;
  timestamp: number;
  tool: string;
  toolId?: string;
  sessionId?: string | null;
  source?: string;
}

/** A tool call of the agent waits for the user's decision ("permission-request"). */
export interface PermissionRequest {
  /** The chat session of the turn; null when the host does not know it. */
  sessionId: string | null;
  requestId: string | null;
  /** The tool call's id, as in "tool-start". */
  toolId: string;
  tool: string;
  input: unknown;
  /** What the guard rails checked: a command, a path, an address. */
  command: string;
  path: string | null;
  risk: string;
  /** Why it asks, in German. */
  reason: string;
  suggestedPattern: string;
  /** File tools: the file's text now (null: missing, binary or too big). */
  contentBefore: string | null;
  /** The sub-agent that asks, else null. */
  agentId: string | null;
  createdAt: number;
}

/** A waiting call is decided or waits no more ("permission-closed"). */
export interface PermissionClosed {
  sessionId?: string | null;
  toolId?: string;
  decision?: string;
  /** A German line: for "cancelled" why the wait ended. */
  reason?: string | null;
}

/** A turn waits for the running turn of another session ("turn-waiting"). */
export interface TurnWaiting {
  sessionId?: string;
  waitingForSessionId?: string | null;
  waitingForTitle?: string | null;
}

/** The agent retries a model request after an API error ("agent-retry"). */
export interface AgentRetry {
  sessionId?: string;
  attempt?: number;
  maxRetries?: number;
  delayMs?: number;
  status?: number | null;
  reason?: string;
}

/** Rows the program stored by itself in a session ("answer-stored"). */
export interface AnswerStored {
  sessionId?: string;
  /** Stored messages in the form load_messages answers them. */
  messages?: unknown[];
}

export interface UpdateProgress {
  downloaded: number;
  total: number;
  percent: number;
}

export interface HostEvents {
  'bridge-ready': unknown;
  'bridge-disconnected': BridgeDisconnected | null;
  'session-created': { id?: string } | null;
  'agent-started': AgentStarted | null;
  'agent-stopped': AgentStopped | null;
  'all-stopped': unknown;
  'agents-stopped': unknown;
  'subagent-started': SubagentStarted | null;
  'subagent-stopped': AgentStopped | null;
  'tool-start': ToolStart | null;
  'tool-end': ToolEnd | null;
  'claude-text': ClaudeText | null;
  'claude-result': ClaudeResult | null;
  'mode-changed': ModeChanged | null;
  monitor: MonitorNotice | null;
  'file-change': FileChange | null;
  'hook-fired': unknown;
  'guard-check': GuardCheck;
  'permission-request': Partial<PermissionRequest> | null;
  'permission-closed': PermissionClosed | null;
  'turn-waiting': TurnWaiting | null;
  'agent-retry': AgentRetry | null;
  'answer-stored': AnswerStored | null;
  'clipboard-changed': ClipboardChanged | null;
  'update-progress': UpdateProgress;
  'update-preparing': unknown;
  'presentation-slide': unknown;
  'presentation-clear': unknown;
  'chat-detached': unknown;
  'chat-reattached': unknown;
  'focus-chat-input': unknown;
  // Page events between windows.
  'session-selected': SessionSelected | null;
  'session-sync': unknown;
  'navigate-tab': { panel?: string; tab?: string } | null;
  'screenshot-to-chat': { image?: unknown } | null;
}

export type HostEventName = keyof HostEvents;
