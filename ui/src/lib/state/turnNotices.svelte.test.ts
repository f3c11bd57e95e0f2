// What the working indicator says while a turn waits for another turn or retries.
import { beforeEach, describe, expect, it } from 'vitest';
import {
  clearAllTurnNotices,
  clearTurnNotice,
  onAgentRetry,
  onTurnWaiting,
  turnNoticeFor,
  turnNotices
} from './turnNotices.svelte';

beforeEach(() => clearAllTurnNotices());

describe('turn notices', () => {
  it.each([
    [{ sessionId: 'B', waitingForTitle: 'Erste Session' }, 'B', 'Wartet, bis der Turn in „Erste Session“ fertig ist'],
    [{ sessionId: 'B', waitingForTitle: null }, 'B', 'Wartet, bis der Turn in einer anderen Session fertig ist']
  ])('a waiting turn names the session it waits for: %j', (p, id, line) => {
    onTurnWaiting(p);
    expect(turnNoticeFor(turnNotices.bySession, id)).toBe(line);
    expect(turnNoticeFor(turnNotices.bySession, 'A')).toBeNull();
  });

  it.each([
    [{ sessionId: 'A', attempt: 2, maxRetries: 10, delayMs: 4200, reason: 'API überlastet' }, 'API überlastet: neuer Versuch 2/10 in 4 s'],
    [{ sessionId: 'A', reason: 'Anfragelimit erreicht' }, 'Anfragelimit erreicht: neuer Versuch'],
    [{ sessionId: 'A', attempt: 1, delayMs: 100 }, 'API-Fehler: neuer Versuch 1 in 1 s']
  ])('a retry says why and when: %j', (p, line) => {
    onAgentRetry(p);
    expect(turnNoticeFor(turnNotices.bySession, 'A')).toBe(line);
  });

  it('goes with its session only; a turn of no known session has its own', () => {
    onAgentRetry({ sessionId: 'A', reason: 'x' });
    onTurnWaiting({ sessionId: 'B' });
    onAgentRetry({ reason: 'y' });
    clearTurnNotice('A');
    expect(turnNoticeFor(turnNotices.bySession, 'A')).toBeNull();
    expect(turnNoticeFor(turnNotices.bySession, 'B')).not.toBeNull();
    expect(turnNoticeFor(turnNotices.bySession, null)).toBe('y: neuer Versuch');
    clearAllTurnNotices();
    expect(turnNotices.bySession).toEqual({});
  });
});
