// The monitor's events: what the page and the bridge report (API calls, hooks,
// tools, errors), kept in memory (the newest 1000), stored by the window that
// owns the chat, loaded at start, filtered and counted for the monitor view.
import { derived, type Readable } from 'svelte/store';
import { invoke } from '$lib/host';
import type { MonitorNotice } from '$lib/host/events';
import { uuid } from '$lib/util';
import { Field } from './field.svelte';
import { ownsChat } from './windows.svelte';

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

export interface MonitorStats {
  totalEvents: number;
  apiCalls: number;
  errors: number;
  avgLatencyMs: number;
}

const filterOf = (events: MonitorEvent[], filter: string): MonitorEvent[] =>
  filter === 'all' ? events : events.filter((e) => e.type === filter);

function statsOf(events: MonitorEvent[]): MonitorStats {
  const recent = events.slice(-100);
  const api = recent.filter((e) => e.type === 'api');
  const total = api.reduce((sum, e) => sum + (e.durationMs ?? 0), 0);
  return {
    totalEvents: events.length,
    apiCalls: api.length,
    errors: recent.filter((e) => e.type === 'error').length,
    avgLatencyMs: api.length ? Math.round(total / api.length) : 0
  };
}

class MonitorState {
  readonly fields = {
    events: new Field<MonitorEvent[]>([]),
    filter: new Field('all'),
    autoScroll: new Field(true),
    selectedId: new Field<string | null>(null)
  };
  get events() { return this.fields.events.value; }
  set events(v) { this.fields.events.value = v; }
  /** The type shown, or "all". */
  get filter() { return this.fields.filter.value; }
  set filter(v) { this.fields.filter.value = v; }
  get autoScroll() { return this.fields.autoScroll.value; }
  set autoScroll(v) { this.fields.autoScroll.value = v; }
  get selectedId() { return this.fields.selectedId.value; }
  set selectedId(v) { this.fields.selectedId.value = v; }

  readonly filtered = $derived(filterOf(this.events, this.filter));
  readonly stats = $derived(statsOf(this.events));
}

export const monitor = new MonitorState();

// The fields as stores, for views that read `$store`.
export const monitorEvents = monitor.fields.events;
export const monitorFilter = monitor.fields.filter;
export const monitorAutoScroll = monitor.fields.autoScroll;
export const selectedMonitorEventId = monitor.fields.selectedId;
export const filteredMonitorEvents: Readable<MonitorEvent[]> = derived([monitorEvents, monitorFilter], ([e, f]) => filterOf(e, f));
export const monitorStats: Readable<MonitorStats> = derived(monitorEvents, statsOf);

export const monitorTypeIcons: Record<string, string> = {
  api: '🔵',
  hook: '🟢',
  tool: '🟡',
  mcp: '🟣',
  agent: '🟠',
  error: '🔴',
  debug: '⚪'
};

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
  const next = [...monitor.events, event];
  monitor.events = next.length > 1000 ? next.slice(next.length - 1000) : next;
  if (ownsChat()) {
    invoke('save_monitor_event', { event: toMonitorRecord(event) }).catch((e) =>
      console.warn('Monitor-Event konnte nicht gespeichert werden:', e)
    );
  }
  return event;
}

/** How many stored monitor events a window shows at start. */
export const MONITOR_EVENTS_AT_START = 500;

export async function loadMonitorEvents(limit: number): Promise<void> {
  try {
    const records = await invoke<MonitorEventRecord[]>('load_monitor_events', { limit });
    const list = (records ?? []).slice().reverse().map(fromMonitorRecord);
    monitor.events = list;
    console.log(`📊 ${list.length} Monitor-Events aus DB geladen`);
  } catch (e) {
    console.error('Fehler beim Laden der Monitor-Events:', e);
  }
}

export async function clearMonitorEvents(): Promise<void> {
  const n = monitor.events.length;
  monitor.events = [];
  monitor.selectedId = null;
  try {
    await invoke('clear_all_monitor_events');
    console.log(`🗑️ ${n} Monitor-Events aus DB gelöscht`);
  } catch (e) {
    console.warn('Monitor-Events konnten nicht aus DB gelöscht werden:', e);
  }
}

/** "monitor": a line the bridge reports. */
export function onMonitor(p: MonitorNotice | null): void {
  addMonitorEvent(p?.type ?? 'debug', p?.summary ?? '', p?.details, {
    agentId: p?.agentId,
    durationMs: p?.durationMs,
    error: p?.error
  });
}
