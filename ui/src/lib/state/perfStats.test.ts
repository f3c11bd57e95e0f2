import { describe, expect, it } from 'vitest';
import { errorRate, formatLatency, formatTokens, inputShare, latencyFigures, localDay, perfCost, summarize } from './perfStats';
import type { SessionRecord } from './session.svelte';

const api = (durationMs?: number) => ({ type: 'api', durationMs });

describe('costs view forms', () => {
  it.each([
    [0.004, '0.40¢'],
    [0.005, '0.50¢'],
    [0, '0.00¢'],
    [1.5, '$1.50'],
    [1.234, '$1.23']
  ])('cost %d → %s', (c, t) => expect(perfCost(c)).toBe(t));

  it.each([
    [999, '999'],
    [1000, '1.0k'],
    [1_200_000, '1.2M']
  ])('tokens %d → %s', (n, t) => expect(formatTokens(n)).toBe(t));

  it.each([
    [1500, '1.5s'],
    [999, '999ms'],
    [250, '250ms']
  ])('latency %d → %s', (m, t) => expect(formatLatency(m)).toBe(t));

  it.each([
    [[100, 200, 300, 400], { min: 100, p50: 300, p95: 400, max: 400 }],
    [[250], { min: 250, p50: 250, p95: 250, max: 250 }],
    [[400, 100, 1000, 20], { min: 20, p50: 400, p95: 1000, max: 1000 }]
  ])('percentiles of %j', (d, figures) => expect(latencyFigures(d.map(api))).toEqual(figures));

  it('leaves api events without a duration, or with 0, and other types out of the latency figures', () => {
    expect(latencyFigures([api(), api(0), { type: 'tool', durationMs: 50 }])).toBeNull();
  });

  it.each([
    [3, 40, 8],
    [2, 40, 5],
    [0, 0, 0]
  ])('%d errors among %d events → %d%%', (errors, total, rate) => {
    const events = Array.from({ length: total }, (_, i) => ({ type: i < errors ? 'error' : 'tool' }));
    expect(errorRate(events)).toBe(rate);
  });

  it('splits the tokens into whole percents', () => {
    expect(inputShare(2, 1)).toBe(67);
    expect(inputShare(0, 0)).toBe(0);
  });

  it('counts today by the local date part of created_at and sums missing values as 0', () => {
    const rows = [
      { cost_usd: 0.5, token_input: 10, token_output: 1, created_at: '2026-03-10T00:30:00+01:00' },
      { cost_usd: 1, token_input: 5, created_at: '2026-03-09T23:30:00+00:00' },
      { created_at: '2026-03-10T09:00:00+01:00' }
    ] as unknown as SessionRecord[];
    expect(summarize(rows, '2026-03-10')).toEqual({
      totalSessions: 3,
      totalCost: 1.5,
      totalTokensIn: 15,
      totalTokensOut: 1,
      todayCost: 0.5,
      todaySessions: 2
    });
    expect(localDay(new Date(2026, 0, 5, 0, 10))).toBe('2026-01-05');
  });
});
