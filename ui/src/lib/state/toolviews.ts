// Texts and small helpers shared by the knowledge, guard-rail, hooks and audit
// views. Everything here is plain: no host call, no store.
import { onDestroy } from 'svelte';
import { listen, type EventCallback, type HostEventName, type HostEvents, type Unlisten } from '$lib/host';

// ---------------------------------------------------------------- records

/** One row of the knowledge base as the host answers it. */
export interface KnowledgeEntry {
  id: number;
  category: string;
  title: string;
  content: string;
  tags: string | null;
  priority: number;
  status?: string;
  related_ids?: string | null;
  source?: string | null;
  created_at?: string;
  updated_at?: string;
}

export interface KnowledgeSearchResult {
  entry: KnowledgeEntry;
  relevance: number;
}

export interface KnowledgeCategoryCount {
  name: string;
  count: number;
}

export interface PermissionRule {
  id: string;
  pattern: string;
  tool: string | null;
  path_pattern: string | null;
  permission_type: string;
  action: string;
  created_at: string;
  use_count: number;
  last_used: string | null;
}

/** Payload of "guard-check". */
export type { GuardCheck } from '$lib/host/events';

export interface Hook {
  name: string;
  event: string;
  enabled: boolean;
  description: string;
}

export interface HookExecution {
  timestamp: string;
  event: string;
  hook_name: string;
  duration_ms: number;
  success: boolean;
  summary: string;
}

export interface AuditEntry {
  id: string;
  timestamp: string;
  category: string;
  action: string;
  item_id: string;
  item_name: string;
  old_value?: unknown;
  new_value?: unknown;
  reason: string | null;
  auto_corrected: boolean;
  session_id: string | null;
}

// ---------------------------------------------------------------- texts

function lookup(table: Record<string, string>, key: unknown, fallback: string): string {
  return typeof key === 'string' && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : fallback;
}

/**
 * A text of at most n UTF-16 units whole, a longer one as its first n units and
 * "...". A character of two units that straddles the cut is left out whole
 * rather than split into half a character.
 */
export function cut(text: string | null | undefined, n: number): string {
  const t = text ?? '';
  if (t.length <= n) return t;
  const last = t.charCodeAt(n - 1);
  const end = last >= 0xd800 && last <= 0xdbff ? n - 1 : n;
  return `${t.slice(0, end)}...`;
}

export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

const KNOWLEDGE_ICONS: Record<string, string> = {
  dolibarr: '📊',
  fints: '🏦',
  ids: '🔗',
  pattern: '📋',
  projekt: '📁',
  setup: '⚙️'
};

export function knowledgeIcon(category: unknown): string {
  return lookup(KNOWLEDGE_ICONS, category, '📦');
}

const PRIORITY_LABELS: Record<string, string> = { '1': 'Kritisch', '2': 'Hoch', '3': 'Normal', '4': 'Niedrig' };

export function priorityLabel(priority: unknown): string {
  return typeof priority === 'number' ? lookup(PRIORITY_LABELS, String(priority), '') : '';
}

const LOCAL_STAMP = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?$/;

/**
 * A stored time as a Date. "2024-03-05 07:08:09" (no zone) is read by its parts
 * as local time, since WebKit's Date does not parse the blank form; a text with
 * a zone goes to Date. An unreadable text gives null.
 */
export function parseTimestamp(text: unknown): Date | null {
  if (typeof text !== 'string') return null;
  const m = LOCAL_STAMP.exec(text.trim());
  const d = m
    ? new Date(+m[1], +m[2] - 1, +m[3], +(m[4] ?? 0), +(m[5] ?? 0), +(m[6] ?? 0))
    : new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** "2024-03-05 07:08:09" → "05.03.24"; an unreadable text is shown as it came. */
export function shortDate(text: string | null | undefined): string {
  const d = parseTimestamp(text);
  if (!d) return text ?? '';
  return d.toLocaleDateString('de-DE', { day: '2-digit', month: '2-digit', year: '2-digit' });
}

// ---------------------------------------------------------------- guard rails

const RISK_ICONS: Record<string, string> = { safe: '🟢', moderate: '🟡', critical: '🔴', blocked: '⛔' };

export function riskIcon(risk: unknown): string {
  return lookup(RISK_ICONS, risk, '⚪');
}

export function riskClass(risk: unknown): string {
  return typeof risk === 'string' && Object.prototype.hasOwnProperty.call(RISK_ICONS, risk) ? `risk-${risk}` : '';
}

/** The text under the rule form after "Testen". */
export function checkVerdict(answer: { allowed?: unknown; needs_confirmation?: unknown; risk?: unknown }): string {
  const risk = typeof answer?.risk === 'string' ? answer.risk : '';
  const verdict =
    answer?.allowed === true ? 'Erlaubt' : answer?.needs_confirmation === true ? 'Bestätigung nötig' : 'Blockiert';
  return `${riskIcon(risk)} ${risk.toUpperCase()} — ${verdict}`;
}

/** Milliseconds since the epoch as "HH:MM:SS" local time. */
export function clockTime(ms: number): string {
  return new Date(ms).toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

// ---------------------------------------------------------------- hooks

const HOOK_EVENT_LABELS: Record<string, string> = {
  SessionStart: '🚀 Session-Start',
  PreToolUse: '🔧 Vor Tool-Aufruf',
  PostToolUse: '✅ Nach Tool-Aufruf',
  BeforeCompacting: '📦 Vor Compacting',
  AfterCompacting: '📦 Nach Compacting',
  ContextFailure: '❌ Context-Fehler',
  AgentStarted: '🤖 Agent-Start'
};

export function hookEventLabel(event: string): string {
  return lookup(HOOK_EVENT_LABELS, event, event);
}

/** Hooks under their event, groups in the order their event first occurs. */
export function groupByEvent(hooks: Hook[]): { event: string; hooks: Hook[] }[] {
  const groups = new Map<string, Hook[]>();
  for (const h of hooks) {
    const list = groups.get(h.event);
    if (list) list.push(h);
    else groups.set(h.event, [h]);
  }
  return [...groups].map(([event, list]) => ({ event, hooks: list }));
}

// ---------------------------------------------------------------- audit

const AUDIT_CATEGORY_ICONS: Record<string, string> = {
  guard_rail: '🛡️',
  guardrail: '🛡️',
  pattern: '📋',
  hook: '🪝',
  skill: '🎯',
  setting: '⚙️',
  mcp: '🔌',
  memory: '🧠'
};

const AUDIT_ACTION_ICONS: Record<string, string> = {
  create: '➕',
  update: '✏️',
  delete: '🗑️',
  enable: '✅',
  disable: '❌'
};

export function auditCategoryIcon(category: unknown): string {
  return lookup(AUDIT_CATEGORY_ICONS, category, '📦');
}

export function auditActionIcon(action: unknown): string {
  return lookup(AUDIT_ACTION_ICONS, action, '•');
}

/** How long ago a stored time was, in the audit list's words. */
export function auditAge(timestamp: string, now: number = Date.now()): string {
  const d = parseTimestamp(timestamp);
  if (!d) return timestamp;
  const diff = now - d.getTime();
  if (diff < 60_000) return 'gerade eben';
  if (diff < 3_600_000) return `vor ${Math.floor(diff / 60_000)} Min`;
  if (diff < 86_400_000) return `vor ${Math.floor(diff / 3_600_000)} Std`;
  return d.toLocaleDateString('de-DE');
}

/** A changed value as text: a JSON string as its text, anything else as compact JSON. */
export function auditValue(value: unknown): string {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

/** Whether an entry has both sides of a change to show (null or absent hides it). */
export function hasChange(entry: AuditEntry): boolean {
  return entry.old_value != null && entry.new_value != null;
}

// ---------------------------------------------------------------- events

/**
 * Listens to a host event for as long as the calling component lives; call it
 * while the component is being created. A registration that answers after the
 * component is gone is undone at once. Failures go to the console.
 */
export function listenWhileMounted<K extends HostEventName>(event: K, callback: EventCallback<HostEvents[K]>): () => void {
  let off: Unlisten | null = null;
  let gone = false;
  const start = () => {
    if (gone || off) return;
    listen(event, (e) => {
      if (!gone) callback(e);
    })
      .then((u) => {
        if (gone) u().catch(() => {});
        else off = u;
      })
      .catch((e) => console.warn(`Event ${event} kann nicht empfangen werden:`, e));
  };
  onDestroy(() => {
    gone = true;
    off?.().catch(() => {});
    off = null;
  });
  return start;
}
