// Knowledge the page brings to a turn: the knowledge base's hints for a tool
// the agent starts (shown, attached to the answer, counted as hits when the
// tool succeeds), the session's hints at its start, and the recall of an
// earlier answer to the same question.
import { invoke } from '$lib/host';
import { isBlank } from '$lib/util';
import {
  conversation,
  lastAssistantOfTurn,
  replaceMessage,
  withHints,
  type KnowledgeHint
} from './conversation.svelte';
import { Field } from './field.svelte';
import { addMonitorEvent } from './monitor.svelte';
import { putTurnMessage, showsTurn, type Turn } from './session.svelte';


class HintsState {
  readonly fields = {
    active: new Field<KnowledgeHint[]>([])
  };
  /** The hints of the tool that started last, until dismissed. */
  get active() { return this.fields.active.value; }
  set active(v) { this.fields.active.value = v; }
  // Hints brought by the last tool start that have not yet been counted.
  uncounted: KnowledgeHint[] = [];
}

export const hints = new HintsState();

export const activeKnowledgeHints = hints.fields.active;

/** Adds hints to the turn's answer, or without a turn to the shown list's last answer. */
export function addHintsToTurn(list: KnowledgeHint[], turn: Turn | null): void {
  if (turn?.message) {
    const next = withHints(turn.message, list);
    if (next) putTurnMessage(turn, next);
    return;
  }
  const shown = conversation.messages;
  const i = lastAssistantOfTurn(shown);
  if (i < 0) return;
  const next = withHints(shown[i], list);
  if (next) replaceMessage(i, next);
}

/** Asks the knowledge base for hints to a tool the agent starts; they show and join the turn's answer. */
export async function loadToolHints(tool: string, input: unknown, turn: Turn | null): Promise<void> {
  let command: unknown;
  if (input && typeof input === 'object' && !Array.isArray(input)) {
    const o = input as Record<string, unknown>;
    command = o.command ?? o.file_path ?? undefined;
  }
  try {
    const found = await invoke<KnowledgeHint[]>('get_tool_hints', { tool, command });
    if (Array.isArray(found) && found.length > 0) {
      hints.active = found;
      hints.uncounted = found;
      console.log('💡 Wissens-Hints geladen:', found.map((h) => h.title));
      addHintsToTurn(found, turn);
    }
  } catch (e) {
    console.debug('Wissens-Hints nicht verfügbar:', e);
  }
}

/** A tool succeeded: the hints of its start that are still uncounted count as hits, once. */
export function countHintHits(): void {
  const counted = hints.uncounted;
  hints.uncounted = [];
  for (const h of counted) invoke('track_knowledge_hit', { id: h.id }).catch(() => {});
}

/**
 * Empties the active knowledge hints; those entries are then not counted as
 * hits when the running tool ends.
 */
export function dismissActiveKnowledgeHints(): void {
  const ids = new Set(hints.active.map((h) => h.id));
  hints.active = [];
  hints.uncounted = hints.uncounted.filter((h) => !ids.has(h.id));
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
      const list = conversation.messages;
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
