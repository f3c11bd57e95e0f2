// Labels, time forms and the two export texts of the monitor view.
import { monitorTypeIcons, type MonitorEvent } from '$lib/state/monitor.svelte';

export const TYPE_LABELS: Record<string, string> = {
  api: 'API',
  tool: 'TOOL',
  agent: 'AGENT',
  mcp: 'MCP',
  hook: 'HOOK',
  error: 'ERROR',
  debug: 'DEBUG'
};

export const MONITOR_FILTERS: { value: string; label: string }[] = [
  { value: 'all', label: 'Alle' },
  { value: 'api', label: '🔵 API' },
  { value: 'tool', label: '🟡 Tools' },
  { value: 'agent', label: '🟠 Agents' },
  { value: 'mcp', label: '🟣 MCP' },
  { value: 'hook', label: '🟢 Hooks' },
  { value: 'error', label: '🔴 Fehler' },
  { value: 'debug', label: '⚪ Debug' }
];

const own = (table: Record<string, string>, key: string) =>
  Object.prototype.hasOwnProperty.call(table, key) ? table[key] : '';

export const typeMarker = (type: string): string => own(monitorTypeIcons, type);
export const typeLabel = (type: string): string => own(TYPE_LABELS, type);

/** "14:05:09,123": the list's and the text export's time. */
export function rowTime(d: Date): string {
  return d.toLocaleTimeString('de-DE', {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    fractionalSecondDigits: 3
  });
}

export function fullTime(d: Date): string {
  return d.toLocaleString('de-DE');
}

export function durationText(ms: number | undefined): string {
  return ms ? `[${ms}ms]` : '';
}

export interface MonitorStats {
  totalEvents: number;
  apiCalls: number;
  errors: number;
  avgLatencyMs: number;
}

function exportedEvent(e: MonitorEvent): Record<string, unknown> {
  const out: Record<string, unknown> = {
    id: e.id,
    timestamp: e.timestamp.toISOString(),
    type: e.type,
    summary: e.summary,
    details: e.details
  };
  if (e.agentId !== undefined) out.agentId = e.agentId;
  if (e.durationMs !== undefined) out.durationMs = e.durationMs;
  if (e.error !== undefined) out.error = e.error;
  return out;
}

export function jsonExport(events: MonitorEvent[], filter: string, stats: MonitorStats, now: Date = new Date()): string {
  return JSON.stringify({ exportedAt: now.toISOString(), filter, stats, events: events.map(exportedEvent) }, null, 2);
}

export function textExport(events: MonitorEvent[], now: Date = new Date()): string {
  const lines = ['Tallowick Monitor Log', `Exportiert: ${fullTime(now)}`, `Events: ${events.length}`, '─'.repeat(60), ''];
  for (const e of events) {
    const line = `${rowTime(e.timestamp)}  ${typeMarker(e.type)} ${typeLabel(e.type).padEnd(6)} ${e.summary} ${durationText(e.durationMs)}`;
    lines.push(line.trim());
  }
  return lines.join('\n');
}

/** Offers a text as a file download. */
export function download(text: string, fileName: string, type: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.click();
  URL.revokeObjectURL(url);
}
