// Figures and number forms of the costs view.
import type { SessionRecord } from './session.svelte';

export interface SessionSummary {
  totalSessions: number;
  totalCost: number;
  totalTokensIn: number;
  totalTokensOut: number;
  todayCost: number;
  todaySessions: number;
}

export interface LatencyFigures {
  min: number;
  p50: number;
  p95: number;
  max: number;
}

export const EMPTY_SUMMARY: SessionSummary = {
  totalSessions: 0,
  totalCost: 0,
  totalTokensIn: 0,
  totalTokensOut: 0,
  todayCost: 0,
  todaySessions: 0
};

/** Below one cent "0.40¢", else "$1.23". */
export function perfCost(usd: number): string {
  return usd < 0.01 ? `${(usd * 100).toFixed(2)}¢` : `$${usd.toFixed(2)}`;
}

export function formatTokens(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1000) return `${(n / 1000).toFixed(1)}k`;
  return String(Math.round(n));
}

export function formatLatency(ms: number): string {
  return ms >= 1000 ? `${(ms / 1000).toFixed(1)}s` : `${Math.round(ms)}ms`;
}

/** The page's local date as year-month-day. */
export function localDay(d: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/**
 * Totals over the listed sessions. A session counts for today by the date
 * part of its `created_at`, which the host writes in local time.
 */
export function summarize(sessions: SessionRecord[], today: string): SessionSummary {
  const s = { ...EMPTY_SUMMARY, totalSessions: sessions.length };
  for (const row of sessions) {
    const cost = row.cost_usd || 0;
    s.totalCost += cost;
    s.totalTokensIn += row.token_input || 0;
    s.totalTokensOut += row.token_output || 0;
    if (typeof row.created_at === 'string' && row.created_at.startsWith(today)) {
      s.todayCost += cost;
      s.todaySessions += 1;
    }
  }
  return s;
}

/** Min, P50, P95 and max of the api events that carry a duration; null when none do. */
export function latencyFigures(events: { type: string; durationMs?: number }[]): LatencyFigures | null {
  const d = events
    .filter((e) => e.type === 'api' && typeof e.durationMs === 'number' && e.durationMs !== 0)
    .map((e) => e.durationMs as number)
    .sort((a, b) => a - b);
  if (d.length === 0) return null;
  const n = d.length;
  return { min: d[0], p50: d[Math.floor(n * 0.5)], p95: d[Math.floor(n * 0.95)], max: d[n - 1] };
}

export function errorRate(events: { type: string }[]): number {
  if (events.length === 0) return 0;
  return Math.round((100 * events.filter((e) => e.type === 'error').length) / events.length);
}

/** The input share of the session's tokens, in whole percent. */
export function inputShare(tokensIn: number, tokensOut: number): number {
  const total = tokensIn + tokensOut;
  return total > 0 ? Math.round((100 * tokensIn) / total) : 0;
}
