// The one owner of "which session does this window show, in which project"
// and of "which session does a running turn belong to".
//
// A turn belongs to the session it was sent from, from send_message until the
// agent is done: its streamed answer, its tool cards, its saving and its
// figures go there, whatever the window shows meanwhile. The answer of a turn
// whose session is not shown lives in the turn alone and is put back on
// screen when its session is shown again.
//
// The main window's session list chooses the session; it announces each
// choice with the page event "session-selected" {id, project}, and a window
// that follows it (the detached chat) asks for the current one with
// "session-sync", answered with "session-selected" {id, project, asked: true}.
import { derived, type Readable } from 'svelte/store';
import { emit, invoke, listen, type Unlisten } from '$lib/host';
import type { SessionSelected } from '$lib/host/events';
import { uuid } from '$lib/util';
import {
  byTime,
  conversation,
  mergeLoadedMessages,
  messageFromRecord,
  passNextAtOnce,
  resetConversation,
  storedIds,
  type ChatMessageRecord,
  type CurrentTool,
  type Message,
  type PendingChange,
  type ProcessingPhase
} from './conversation.svelte';
import { Field } from './field.svelte';
import { loadMarkdown, markdownWithin, RENDERER_WAIT_MS } from '$lib/chat/markdownModule';

// ---------------------------------------------------------------- records

export interface SessionRecord {
  id: string;
  claude_session_id: string | null;
  title: string;
  working_dir: string | null;
  message_count: number;
  token_input: number;
  token_output: number;
  cost_usd: number;
  status: string;
  created_at: string;
  updated_at: string;
  last_message: string | null;
}

export interface ProjectRecord {
  id: string;
  name: string;
  working_dir: string;
  claude_md_path: string | null;
  description: string | null;
  last_used: string;
  created_at: string;
  session_count: number;
}

/** What a window needs to know of the chosen project. */
export type ChosenProject = Pick<ProjectRecord, 'id' | 'name' | 'working_dir'>;

/** A checkpoint row as list_checkpoints answers it. */
export interface CheckpointRow {
  tool_id: string;
  tool_name: string;
  file_path: string;
  status: string;
  created_at: string;
  has_diff: boolean;
}

/** A checkpoint whose file can still be set back (neither accepted nor rejected). */
export function restorable(row: Pick<CheckpointRow, 'status'>): boolean {
  return row.status === 'pending' || row.status === 'completed';
}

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

// ---------------------------------------------------------------- state

const percentOf = (c: ContextUsage): number => (c.contextLimit > 0 ? Math.round((c.inputTokens / c.contextLimit) * 100) : 0);

class SessionState {
  readonly fields = {
    id: new Field<string | null>(null),
    project: new Field<ChosenProject | null>(null),
    stored: new Field<SessionRecord | null>(null),
    stats: new Field<SessionStats>({ totalTokensIn: 0, totalTokensOut: 0, totalCost: 0, messageCount: 0 }),
    contextUsage: new Field<ContextUsage>({ inputTokens: 0, outputTokens: 0, contextLimit: 200000 }),
    stickyContext: new Field<StickyContextStatus | null>(null)
  };
  /** The session this window shows and saves into. */
  get id() { return this.fields.id.value; }
  set id(v) { this.fields.id.value = v; }
  /** The project chosen in the main window's list; new sessions belong to it. */
  get project() { return this.fields.project.value; }
  set project(v) { this.fields.project.value = v; }
  /** The last stored state of a session read back after a turn (the list's rows follow it). */
  get stored() { return this.fields.stored.value; }
  set stored(v) { this.fields.stored.value = v; }
  /** The shown session's totals. */
  get stats() { return this.fields.stats.value; }
  set stats(v) { this.fields.stats.value = v; }
  get contextUsage() { return this.fields.contextUsage.value; }
  set contextUsage(v) { this.fields.contextUsage.value = v; }
  /** What the sticky context holds, as the bridge reported it at start. */
  get stickyContext() { return this.fields.stickyContext.value; }
  set stickyContext(v) { this.fields.stickyContext.value = v; }

  readonly contextPercent = $derived(percentOf(this.contextUsage));
}

export const sessionState = new SessionState();

// The fields as stores, for views that read `$store`.
export const currentSessionId = sessionState.fields.id;
export const currentProject = sessionState.fields.project;
export const storedSession = sessionState.fields.stored;
export const sessionStats = sessionState.fields.stats;
export const contextUsage = sessionState.fields.contextUsage;
export const stickyContextStatus = sessionState.fields.stickyContext;
export const contextPercent: Readable<number> = derived(contextUsage, percentOf);

export function statsOf(session: Partial<SessionRecord> | null | undefined): SessionStats {
  return {
    totalTokensIn: session?.token_input ?? 0,
    totalTokensOut: session?.token_output ?? 0,
    totalCost: session?.cost_usd ?? 0,
    messageCount: session?.message_count ?? 0
  };
}

// ---------------------------------------------------------------- turns

export interface Turn {
  /** The session the turn was sent from (or that the host named); null when none was shown. */
  sessionId: string | null;
  /** The main agent's id once the agent started the turn. */
  agentId: string | null;
  /** What the user sent, as typed (the recall searches with it). */
  prompt: string | null;
  /** The answer as it streams; set when the agent starts. */
  message: Message | null;
  /** The answer's place in the shown list, checked by id before use. */
  index: number;
  phase: ProcessingPhase;
  tool: CurrentTool;
  /** The agent's result has arrived. */
  resulted: boolean;
  /** The working state shows for it (false once stopped by the user). */
  working: boolean;
  recallDone: boolean;
}

let turns: Turn[] = [];
// Tool call ids of the answers this page saw, by message id: the stored rows do
// not hold them, and a session shown again gets its checkpoints back through them.
const toolIdsOf = new Map<string, string[]>();
const KEPT_TOOL_IDS = 500;

function newTurn(sessionId: string | null, prompt: string | null): Turn {
  return {
    sessionId,
    agentId: null,
    prompt,
    message: null,
    index: -1,
    phase: 'thinking',
    tool: null,
    resulted: false,
    working: true,
    recallDone: false
  };
}

export function isShown(sessionId: string | null): boolean {
  return sessionId === sessionState.id;
}

export function showsTurn(turn: Turn): boolean {
  return isShown(turn.sessionId);
}

/** The working state follows the shown session's turns only. */
export function syncWorking(): void {
  conversation.isProcessing = turns.some((t) => t.working && showsTurn(t));
}

function shownTurn(): Turn | undefined {
  return turns.find((t) => t.working && showsTurn(t));
}

/** A turn sent from this window: it belongs to `sessionId` until the agent is done. */
export function beginTurn(sessionId: string | null, prompt: string | null = null): Turn {
  const turn = newTurn(sessionId, prompt);
  turns.push(turn);
  syncWorking();
  return turn;
}

/** A turn whose send failed: it never ran. */
export function cancelTurn(turn: Turn): void {
  endTurn(turn);
}

/**
 * Sends a turn to the agent from a session (by default the shown one), with
 * the pictures as data URLs; a failed send ends the turn again and rejects
 * with the host's text.
 */
export async function sendTurn(
  message: string,
  sessionId: string | null = sessionState.id,
  prompt: string | null = null,
  images: readonly string[] = []
): Promise<void> {
  const turn = beginTurn(sessionId, prompt);
  try {
    await invoke('send_message', images.length ? { message, sessionId, images } : { message, sessionId });
  } catch (e) {
    cancelTurn(turn);
    throw e;
  }
}

/**
 * The agent started. A main agent's start opens the oldest turn sent to the
 * session it names (or the oldest one sent, when it names none); a start this
 * window sent nothing for belongs to the session the host names, else to the
 * shown one. A sub-agent's start during a running turn opens none (answer null).
 */
export function openTurn(agentId: string, sessionId: string | undefined, main: boolean): Turn | null {
  if (!main && runningTurn()) return null;
  const waiting = turns.filter((t) => !t.agentId && t.working);
  let turn =
    sessionId === undefined
      ? waiting[0]
      : (waiting.find((t) => t.sessionId === sessionId) ?? waiting.find((t) => t.sessionId === null));
  // A turn sent without a session takes the one the host chose for it.
  if (turn && sessionId !== undefined) turn.sessionId = sessionId;
  if (!turn) {
    turn = newTurn(sessionId ?? sessionState.id, null);
    turns.push(turn);
  }
  turn.agentId = agentId;
  turn.phase = 'thinking';
  turn.message = { id: uuid(), role: 'assistant', content: '', parts: [], timestamp: new Date(), agentId };
  if (showsTurn(turn)) {
    // While the user pages back, the answer waits in the turn for the list's end.
    if (!conversation.newer) {
      const list = conversation.messages;
      turn.index = list.length;
      conversation.messages = [...list, turn.message];
    }
    conversation.processingPhase = 'thinking';
  }
  syncWorking();
  return turn;
}

/** The turn whose answer streams now: the oldest started one without a result. */
export function runningTurn(): Turn | null {
  return turns.find((t) => t.message && !t.resulted) ?? null;
}

/**
 * The turn an event belongs to: the running one of the session it names, or
 * the running one when it names none (hosts before the per-turn booking).
 */
export function turnOf(sessionId: string | undefined): Turn | null {
  if (sessionId === undefined) return runningTurn();
  return turns.find((t) => t.message && !t.resulted && t.sessionId === sessionId) ?? null;
}

/** Whether an event without a known turn may change the shown list: it names no session, or the shown one. */
export function showsEventOf(sessionId: string | undefined): boolean {
  return sessionId === undefined || isShown(sessionId);
}

export function turnOfAgent(agentId: unknown): Turn | null {
  return typeof agentId === 'string' ? (turns.find((t) => t.agentId === agentId) ?? null) : null;
}

export function turnOfTool(toolId: unknown): Turn | null {
  if (typeof toolId !== 'string') return null;
  return turns.find((t) => t.message?.toolCalls?.some((c) => c.id === toolId)) ?? null;
}

/** The session of the running turn, or null. */
export function turnSessionId(): string | null {
  return runningTurn()?.sessionId ?? null;
}

/**
 * Replaces the turn's answer; the shown list changes only while the turn's
 * session is shown. `inPlace` keeps the list itself (one streamed chunk).
 */
export function putTurnMessage(turn: Turn, next: Message, inPlace = false): void {
  turn.message = next;
  if (next.toolCalls?.length) {
    toolIdsOf.delete(next.id);
    toolIdsOf.set(next.id, next.toolCalls.map((c) => c.id));
    // The oldest go first: a page open for days must not keep every answer's.
    if (toolIdsOf.size > KEPT_TOOL_IDS) toolIdsOf.delete(toolIdsOf.keys().next().value!);
  }
  if (!showsTurn(turn)) return;
  const list = conversation.messages;
  let i = turn.index;
  if (list[i]?.id !== next.id) i = list.findLastIndex((m) => m.id === next.id);
  if (i < 0) {
    if (conversation.newer) return;
    turn.index = list.length;
    conversation.messages = [...list, next];
    return;
  }
  turn.index = i;
  if (inPlace) {
    list[i] = next;
    conversation.messages = list;
  } else {
    const copy = list.slice();
    copy[i] = next;
    conversation.messages = copy;
  }
}

/** The phase of a turn; the status shows it while the turn's session is shown (or no turn is known). */
export function turnPhase(turn: Turn | null, phase: ProcessingPhase): void {
  if (turn) turn.phase = phase;
  if (!turn || showsTurn(turn)) conversation.processingPhase = phase;
}

export function turnTool(turn: Turn | null, tool: CurrentTool): void {
  if (turn) turn.tool = tool;
  if (!turn || showsTurn(turn)) conversation.currentTool = tool;
}

/** The agent is done with the turn. */
export function endTurn(turn: Turn): void {
  turns = turns.filter((t) => t !== turn);
  syncWorking();
}

/** Every turn is over at once (all stopped, connection lost); answers the turns that were open. */
export function endAllTurns(): Turn[] {
  const open = turns;
  turns = [];
  syncWorking();
  return open;
}

/** The user stopped the agent: no turn shows as working; their late events still go to their sessions. */
export function stopTurns(): void {
  for (const t of turns) t.working = false;
  conversation.isProcessing = false;
}

// ---------------------------------------------------------------- showing

export interface ShowOptions {
  /** Empty the conversation even when the session stays the same. */
  reset?: boolean;
  /** Load the stored messages (default); a session just made has none. */
  load?: boolean;
  /**
   * A window's first load: only when no other session is shown yet, and the
   * messages already on screen (a turn that started meanwhile) stay.
   */
  first?: boolean;
  /** Tell the other windows (the main window's list does). */
  announce?: boolean;
  /** The session's last page, asked for already (readLastPage) while the caller was busy with the host. */
  page?: Promise<StoredPage>;
}

/**
 * Makes a session the one this window shows and saves into: a different
 * session never mixes with the conversation on screen, the totals follow the
 * session, and a turn still running for it shows its answer again.
 * Answers the number of stored messages loaded (null when none were loaded);
 * rejects when loading them fails. While the window starts, a step that asks
 * for the session it is showing already (the root layout's and the list's
 * both do) waits for that showing instead of reading it again.
 */
export function showSession(session: SessionRecord | null, opts: ShowOptions = {}): Promise<number | null> {
  const id = session?.id ?? null;
  if (id !== null && showing?.id === id && sessionState.id === id && (opts.first || (starting && !opts.reset))) {
    if (opts.announce) announceSession();
    return showing.done;
  }
  const done = showStoredSession(session, opts);
  showing = id !== null && opts.load !== false ? { id, done } : null;
  return done;
}

// The window's last showing of a session with its stored messages, and
// whether the window's start-up steps still run.
let showing: { id: string; done: Promise<number | null> } | null = null;
let starting = false;

/** The window's start-up steps run (`true`) or are done: then a session shown again is read again. */
export function startingUp(running: boolean): void {
  starting = running;
}

async function showStoredSession(session: SessionRecord | null, opts: ShowOptions): Promise<number | null> {
  const id = session?.id ?? null;
  const before = sessionState.id;
  if (opts.first && before !== null && before !== id) return null;
  const changed = id !== before;
  if (!opts.first && (opts.reset || changed)) resetConversation();
  sessionState.id = id;
  sessionState.stats = statsOf(session);
  if (changed) {
    const t = shownTurn();
    conversation.processingPhase = t ? t.phase : 'idle';
    conversation.currentTool = t ? t.tool : null;
  }
  syncWorking();
  if (opts.announce) announceSession();
  if (!session || opts.load === false) {
    showLiveTurns(id);
    return null;
  }
  // The rows need the Markdown renderer: it loads while the page is read. A
  // renderer that fails or is slow to come holds the rows up only so long:
  // they show their text plain until it is there.
  if (session.message_count > 0) loadMarkdown().catch(() => {});
  const answer = await (opts.page ?? loadPage(session.id, {}));
  if (answer.records.length) await markdownWithin(RENDERER_WAIT_MS);
  // A later choice wins over a load that answers late.
  if (sessionState.id !== id) return answer.records.length;
  // Shown again while the user paged back: the list shows its end again.
  if (conversation.newer) {
    const list = conversation.messages;
    const live = list.filter((m) => !storedIds.has(m.id));
    forget(list);
    conversation.messages = live;
  }
  // The rows go into the list at once, to be drawn with the coming frame.
  passNextAtOnce();
  mergeLoadedMessages(answer.records);
  conversation.older = answer.more;
  conversation.newer = false;
  showLiveTurns(id);
  // The rows are shown first; their checkpoints come with a later frame.
  await restoreCheckpoints(session.id, true);
  return answer.records.length;
}

/**
 * Resolves once the frame that shows what changed so far is painted (a
 * window that paints no frames, hidden, waits a tenth of a second).
 */
function afterFrame(): Promise<void> {
  return new Promise((done) => {
    if (typeof requestAnimationFrame !== 'function') return done();
    const late = setTimeout(done, 100);
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(late);
        done();
      }, 0)
    );
  });
}

/** Starts reading a session's last page, for showSession's `page`. */
export function readLastPage(sessionId: string): Promise<StoredPage> {
  return loadPage(sessionId, {});
}

// ---------------------------------------------------------------- paging

/** Sessions the list asks for at a time; it shows the newest and reaches older ones page by page. */
export const SESSIONS_PAGE = 50;

/** The arguments of list_sessions for a page of a project's sessions (all sessions without a folder). */
export function sessionsQuery(workingDir: string | null, offset?: number): Record<string, unknown> {
  const args: Record<string, unknown> = offset === undefined ? { limit: SESSIONS_PAGE } : { limit: SESSIONS_PAGE, offset };
  if (workingDir) args.workingDir = workingDir;
  return args;
}

/** The arguments of load_messages for a page of a session's stored messages (the last one without `where`). */
export function pageQuery(sessionId: string, where: PageArgs = {}): Record<string, unknown> {
  return { sessionId, limit: PAGE_SIZE + 1, ...where };
}

/** How many stored messages one read brings. */
export const PAGE_SIZE = 30;
/** The most messages the list holds; farther ones leave it and come back from the store when scrolled to. */
export const WINDOW_MAX = 4 * PAGE_SIZE;
/** What the list keeps while it follows its end (the rest above leaves it, a few rows at a time). */
export const WINDOW_AT_END = PAGE_SIZE;
export const WINDOW_SLACK = 10;

type PageArgs = { before?: string; after?: string; oldest?: boolean };

/**
 * One page of a session's stored messages, oldest first, and whether the
 * store holds more beyond it (one more is asked for to tell).
 */
export type StoredPage = { records: ChatMessageRecord[]; more: boolean };

async function loadPage(sessionId: string, where: PageArgs): Promise<StoredPage> {
  const got = (await invoke<ChatMessageRecord[]>('load_messages', pageQuery(sessionId, where))) ?? [];
  const more = got.length > PAGE_SIZE;
  if (!more) return { records: got, more };
  // Pages that go back in time lose their oldest, the others their newest.
  return { records: where.after || where.oldest ? got.slice(0, PAGE_SIZE) : got.slice(1), more };
}

/** The shown messages the store holds that are not yet in `list`, as the chat shows them. */
function freshFrom(records: ChatMessageRecord[], list: Message[]): Message[] {
  const have = new Set(list.map((m) => m.id));
  return records.filter((r) => !have.has(r.id)).map(messageFromRecord);
}

function forget(gone: Message[]): void {
  for (const m of gone) storedIds.delete(m.id);
}

// One page read at a time; a read answered after the list changed its session is dropped.
let paging: Promise<boolean> | null = null;
// The list's last message after a page came or left, so the chat tells it from a new message.
let lastPaged: string | undefined;

/** The id of the list's last message when a page last came into or left the list. */
export function pagedEnd(): string | undefined {
  return lastPaged;
}

function paged(): void {
  lastPaged = conversation.messages[conversation.messages.length - 1]?.id;
}

/**
 * Runs one read of pages at a time. A read asked for while one runs is that
 * one, unless `after`: then it runs once the running one is done.
 */
function oneAtATime(read: (sessionId: string) => Promise<boolean>, after = false): Promise<boolean> {
  if (paging) return after ? paging.then(() => oneAtATime(read, true)) : paging;
  const sessionId = sessionState.id;
  if (!sessionId) return Promise.resolve(false);
  const run = read(sessionId)
    .catch((e) => {
      console.warn('Nachrichten konnten nicht geladen werden:', e);
      return false;
    })
    .finally(() => {
      paging = null;
    });
  paging = run;
  return run;
}

/** How many rows of a page go into the list with one frame: a whole page drawn at once would hold up a frame. */
export const PAGE_STEP = 6;

/**
 * Puts a page's messages into the list a step at a time, each step with a
 * frame of its own: `put` adds the given ones to the list and answers false
 * when the list no longer has the place they go (the page is dropped then).
 * `nearFirst`: the steps go from the page's end (the rows next to the shown
 * ones) to its start. Answers whether every step went in.
 */
async function putInSteps(sessionId: string, page: Message[], nearFirst: boolean, put: (step: Message[]) => boolean): Promise<boolean> {
  for (let done = 0; done < page.length; done += PAGE_STEP) {
    if (done > 0) {
      await afterFrame();
      if (sessionState.id !== sessionId) return false;
    }
    const step = nearFirst
      ? page.slice(Math.max(0, page.length - done - PAGE_STEP), page.length - done)
      : page.slice(done, done + PAGE_STEP);
    if (!put(step)) {
      // What did not go in is no shown stored message.
      const shown = new Set(conversation.messages.map((m) => m.id));
      forget(page.filter((m) => !shown.has(m.id)));
      return false;
    }
  }
  return true;
}

/**
 * Takes stored messages from the list's start (`fromEnd` false) or end until
 * it holds `keep`; a message the store does not hold stays, and so does what
 * lies beyond it. Answers whether any left.
 */
export function dropFarMessages(keep: number, fromEnd: boolean): boolean {
  const list = conversation.messages;
  let cut = 0;
  const over = list.length - keep;
  while (cut < over) {
    const m = list[fromEnd ? list.length - 1 - cut : cut];
    if (!storedIds.has(m.id) || turns.some((t) => t.message?.id === m.id)) break;
    cut++;
  }
  if (!cut) return false;
  forget(fromEnd ? list.slice(list.length - cut) : list.slice(0, cut));
  conversation.messages = fromEnd ? list.slice(0, list.length - cut) : list.slice(cut);
  if (fromEnd) conversation.newer = true;
  else conversation.older = true;
  paged();
  return true;
}

/**
 * Puts the page of stored messages before the first shown one at the list's
 * start, a few rows a frame; far ones at the end leave it. Answers whether any
 * came.
 */
export function loadOlderMessages(): Promise<boolean> {
  if (!conversation.older) return Promise.resolve(false);
  return oneAtATime(async (sessionId) => {
    const first = conversation.messages.find((m) => storedIds.has(m.id));
    if (!first) return false;
    const page = await loadPage(sessionId, { before: first.id });
    if (sessionState.id !== sessionId || !storedIds.has(first.id)) return false;
    const added = freshFrom(page.records, conversation.messages);
    // Each step goes before the first stored row shown, which the last step put there.
    let before = first.id;
    const whole = await putInSteps(sessionId, added, true, (step) => {
      const list = conversation.messages;
      const at = list.findIndex((m) => m.id === before);
      if (at < 0 || !storedIds.has(before)) return false;
      const fresh = step.filter((m) => !list.some((x) => x.id === m.id));
      conversation.messages = [...list.slice(0, at), ...fresh, ...list.slice(at)];
      if (fresh.length) before = fresh[0].id;
      paged();
      dropFarMessages(WINDOW_MAX, true);
      return true;
    });
    if (!whole) return false;
    conversation.older = page.more;
    await restoreCheckpoints(sessionId);
    return added.length > 0;
  });
}

/**
 * Puts the page of stored messages after the last stored one shown behind it
 * (the user paged back and comes forward again), a few rows a frame; far ones
 * at the start leave the list. Once the page reaches the end, the session's
 * running turns show again. Answers whether any came.
 */
export function loadNewerMessages(): Promise<boolean> {
  if (!conversation.newer) return Promise.resolve(false);
  // Without a stored row to read on from, the stored end comes in its place.
  if (!conversation.messages.some((m) => storedIds.has(m.id))) return showStoredEdge(true);
  return oneAtATime(async (sessionId) => {
    const last = conversation.messages.findLast((m) => storedIds.has(m.id));
    if (!last) return false;
    const page = await loadPage(sessionId, { after: last.id });
    if (sessionState.id !== sessionId || !storedIds.has(last.id)) return false;
    const added = freshFrom(page.records, conversation.messages);
    let after = last.id;
    const whole = await putInSteps(sessionId, added, false, (step) => {
      const list = conversation.messages;
      const at = list.findIndex((m) => m.id === after) + 1;
      if (at === 0 || !storedIds.has(after)) return false;
      const fresh = step.filter((m) => !list.some((x) => x.id === m.id));
      conversation.messages = [...list.slice(0, at), ...fresh, ...list.slice(at)];
      if (fresh.length) after = fresh[fresh.length - 1].id;
      paged();
      dropFarMessages(WINDOW_MAX, false);
      return true;
    });
    if (!whole) return false;
    conversation.newer = page.more;
    if (!page.more) showLiveTurns(sessionId);
    paged();
    await restoreCheckpoints(sessionId);
    return added.length > 0;
  });
}

/**
 * Shows the first page of the session's stored messages (or with `end` the
 * last one, with the running turns after it) in place of the list, its rows
 * nearest to that edge first and the rest a few a frame; what the store does
 * not hold stays in it, in time order. A read that runs is done first.
 */
export function showStoredEdge(end: boolean): Promise<boolean> {
  if (end ? !conversation.newer : !conversation.older) return Promise.resolve(false);
  return oneAtATime(async (sessionId) => {
    if (end ? !conversation.newer : !conversation.older) return false;
    const page = await loadPage(sessionId, end ? {} : { oldest: true });
    if (sessionState.id !== sessionId) return false;
    const list = conversation.messages;
    const live = list.filter((m) => !storedIds.has(m.id));
    forget(list);
    const shown = page.records.map(messageFromRecord);
    const ids = new Set(shown.map((m) => m.id));
    const kept = live.filter((m) => !ids.has(m.id));
    const edge = end ? shown.slice(-PAGE_STEP) : shown.slice(0, PAGE_STEP);
    conversation.messages = end ? byTime([...edge, ...kept]) : [...edge, ...kept];
    conversation.older = end ? page.more : false;
    conversation.newer = end ? false : page.more;
    if (end) showLiveTurns(sessionId);
    else paged();
    // The rest of the page goes in beside the rows already shown.
    let beside = (end ? edge[0] : edge[edge.length - 1])?.id;
    const rest = end ? shown.slice(0, -PAGE_STEP) : shown.slice(PAGE_STEP);
    const whole = await putInSteps(sessionId, rest, end, (step) => {
      const now = conversation.messages;
      const at = now.findIndex((m) => m.id === beside);
      if (at < 0 || !storedIds.has(beside!)) return false;
      conversation.messages = end ? byTime([...step, ...now]) : [...now.slice(0, at + 1), ...step, ...now.slice(at + 1)];
      beside = (end ? step[0] : step[step.length - 1]).id;
      if (!end) paged();
      return true;
    });
    if (!whole) return false;
    await restoreCheckpoints(sessionId);
    return true;
  }, true);
}


/**
 * After the store folded the session's older messages into one summary: the
 * shown rows stay as they are, those the store no longer holds count as rows
 * it does not hold, and the list pages on from the rows it still holds, so
 * that scrolling back reaches the summary and scrolling on the stored end.
 * Reads the session's stored rows once (few after a compaction).
 */
export function compacted(sessionId: string): Promise<boolean> {
  return oneAtATime(async (id) => {
    if (id !== sessionId) return false;
    const stored = ((await invoke<ChatMessageRecord[]>('load_messages', { sessionId })) ?? []).map((r) => r.id);
    if (sessionState.id !== sessionId) return false;
    const have = new Set(stored);
    const list = conversation.messages;
    forget(list.filter((m) => storedIds.has(m.id) && !have.has(m.id)));
    const kept = list.filter((m) => storedIds.has(m.id));
    if (kept.length) {
      conversation.older = stored.indexOf(kept[0].id) > 0;
      conversation.newer = stored.indexOf(kept[kept.length - 1].id) < stored.length - 1;
    } else {
      conversation.older = false;
      conversation.newer = stored.length > 0;
    }
    paged();
    return true;
  }, true);
}

/** Puts the answers of the session's turns that are still known back on screen, after the stored ones. */
function showLiveTurns(id: string | null): void {
  const live = turns.filter((t) => t.sessionId === id && t.message);
  if (!live.length) return;
  const list = conversation.messages.slice();
  for (const t of live) {
    const i = list.findIndex((m) => m.id === t.message!.id);
    if (i >= 0) list[i] = t.message!;
    else if (!conversation.newer) list.push(t.message!);
  }
  conversation.messages = list;
}

/** The tool call ids of a shown answer: those this page saw, else those stored with it. */
function toolIdsOfMessage(m: Message): string[] | undefined {
  return toolIdsOf.get(m.id) ?? (m.toolCalls?.length ? m.toolCalls.map((c) => c.id) : undefined);
}

/**
 * Gives the shown answers their checkpoints that can still be set back, and
 * puts the session's file changes that wait for a decision into the approval
 * bar (after a restart the page has only the store's word for them).
 * `afterPaint`: once the frame that shows the rows is painted.
 */
async function restoreCheckpoints(sessionId: string, afterPaint = false): Promise<void> {
  if (!conversation.messages.some((m) => toolIdsOfMessage(m))) return;
  if (afterPaint) {
    await afterFrame();
    if (sessionState.id !== sessionId) return;
  }
  let rows: CheckpointRow[];
  try {
    rows = (await invoke<CheckpointRow[]>('list_checkpoints', { sessionId })) ?? [];
  } catch (e) {
    console.debug('Checkpoints nicht lesbar:', e);
    return;
  }
  if (sessionState.id !== sessionId) return;
  const open = new Set(rows.filter(restorable).map((r) => r.tool_id));
  conversation.messages = conversation.messages.map((m) => {
    const ids = toolIdsOfMessage(m);
    return ids ? { ...m, checkpoints: ids.filter((id) => open.has(id)) } : m;
  });
  conversation.pendingChanges = withWaitingChanges(conversation.pendingChanges, rows, conversation.messages);
}

/** A checkpoint's time stamp (SQLite's UTC "YYYY-MM-DD HH:MM:SS") as a date. */
function checkpointTime(text: string): Date {
  const d = new Date(/[zZ]|[+-]\d\d:\d\d$/.test(text) ? text : `${text.replace(' ', 'T')}Z`);
  return Number.isNaN(d.getTime()) ? new Date() : d;
}

/**
 * The approval bar's list with the session's completed changes that wait for
 * a decision added, oldest first, and its changes decided meanwhile taken out.
 * A change the page did not see shows the diff its tool call's input gives.
 */
export function withWaitingChanges(have: PendingChange[], rows: CheckpointRow[], shown: Message[]): PendingChange[] {
  const byId = new Map(rows.map((r) => [r.tool_id, r]));
  const kept = have.filter((c) => {
    const r = byId.get(c.toolId);
    return !r || restorable(r);
  });
  const known = new Set(kept.map((c) => c.toolId));
  const calls = new Map(shown.flatMap((m) => (m.toolCalls ?? []).map((c) => [c.id, c] as const)));
  const added = rows
    .filter((r) => r.status === 'completed' && r.has_diff && !known.has(r.tool_id))
    .reverse()
    .map((r): PendingChange => {
      const input = (calls.get(r.tool_id)?.input ?? {}) as Record<string, unknown>;
      const str = (v: unknown) => (typeof v === 'string' ? v : '');
      return {
        toolId: r.tool_id,
        tool: r.tool_name,
        filePath: r.file_path,
        contentBefore: str(input.old_string),
        contentAfter: str(input.new_string) || str(input.content),
        timestamp: checkpointTime(r.created_at)
      };
    });
  if (!added.length && kept.length === have.length) return have;
  return [...kept, ...added];
}

/**
 * Makes a session in the chosen project, shows it and tells every window
 * ("session-created"). Rejects with the host's text when it cannot be made.
 */
export async function createSession(title: string, opts: { reset?: boolean } = {}): Promise<SessionRecord> {
  const workingDir = sessionState.project?.working_dir || null;
  const session = await invoke<SessionRecord>('create_session', { title, workingDir });
  await showSession(session, { reset: opts.reset, load: false });
  await emit('session-created', { id: session.id });
  return session;
}

/**
 * Reads a session's stored figures back (after a turn, which the host books
 * itself) and shows them when the session is shown.
 */
export async function refreshSession(id: string): Promise<void> {
  try {
    const session = await invoke<SessionRecord | null>('get_session', { id });
    if (!session) return;
    sessionState.stored = session;
    if (isShown(id)) sessionState.stats = statsOf(session);
  } catch (e) {
    console.warn('Session-Stand konnte nicht gelesen werden:', e);
  }
}

// ---------------------------------------------------------------- windows

/**
 * Tells the other windows which session and project this window shows;
 * `asked` when answering a window's "session-sync".
 */
export function announceSession(asked = false): void {
  const p = sessionState.project;
  const payload: SessionSelected = {
    id: sessionState.id,
    project: p ? { id: p.id, name: p.name, working_dir: p.working_dir } : null
  };
  if (asked) payload.asked = true;
  emit('session-selected', payload).catch((e) => console.warn('Session-Wahl konnte nicht gemeldet werden:', e));
}

type Selected = SessionSelected | null;

let followed = 0;

async function follow(p: Selected): Promise<void> {
  const mine = ++followed;
  if (p && 'project' in p) sessionState.project = p.project ?? null;
  const id = typeof p?.id === 'string' && p.id ? p.id : null;
  if (id === sessionState.id) return;
  // Asked, a list without a choice leaves this window on the host's active session.
  if (!id && p?.asked === true) return;
  try {
    const session = id ? await invoke<SessionRecord | null>('get_session', { id }) : null;
    if (mine !== followed) return;
    await showSession(session ?? null, { reset: true });
  } catch (e) {
    console.warn('Gewählte Session konnte nicht geladen werden:', e);
  }
}

/**
 * Follows the session the main window's list shows, and asks for the current
 * one. Answers the unlisten.
 */
export async function followMainWindow(): Promise<Unlisten> {
  const off = await listen('session-selected', (e) => void follow(e.payload));
  emit('session-sync').catch((e) => console.warn('Session-Wahl konnte nicht erfragt werden:', e));
  return off;
}
