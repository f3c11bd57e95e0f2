import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { lineDiff } from './lineDiff';
import { EditReplay } from './replay.svelte';

// What the replay shows now: phase, cursor line and the characters typed on it.
const state = (r: EditReplay) => [r.phase, r.cursor, r.count];

function start(before: string, after: string, cps: number, paused = false) {
  const done = vi.fn();
  const replay = new EditReplay(lineDiff(before, after), cps, paused, done);
  return { replay, done };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('file edit replay', () => {
  it('opens, types the added lines one character per tick, sweeps and finishes', () => {
    // keep a, del b, add xy, add "", add z, keep c — at 10 characters per second.
    const { replay, done } = start('a\nb\nc', 'a\nxy\n\nz\nc', 10);
    expect(state(replay)).toEqual(['opening', -1, 0]);
    vi.advanceTimersByTime(349);
    expect(replay.phase).toBe('opening');
    vi.advanceTimersByTime(1);
    expect(state(replay)).toEqual(['typing', 2, 1]);
    vi.advanceTimersByTime(100);
    expect(state(replay)).toEqual(['typing', 2, 2]);
    // The tick that leaves a line already shows the next one's first character;
    // the empty line takes one tick of its own.
    vi.advanceTimersByTime(100);
    expect(state(replay)).toEqual(['typing', 3, 1]);
    vi.advanceTimersByTime(100);
    expect(state(replay)).toEqual(['typing', 4, 1]);
    vi.advanceTimersByTime(100);
    expect(state(replay)).toEqual(['sweep', -1, 0]);
    vi.advanceTimersByTime(799);
    expect(done).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(replay.phase).toBe('done');
    expect(done).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(10000);
    expect(done).toHaveBeenCalledTimes(1);
  });

  it.each([
    // [speed, opening ms, sweep ms after the opening]
    ['level 5 (0 cps) shows everything at once', 0, 350, 600],
    ['1000 cps and more is too fast to type', 1000, 120, 600]
  ])('%s', (_name, cps, opening, sweep) => {
    const { replay, done } = start('a', 'a\nneu\nzeile', cps);
    vi.advanceTimersByTime(opening - 1);
    expect(replay.phase).toBe('opening');
    vi.advanceTimersByTime(1);
    expect(state(replay)).toEqual(['sweep', -1, 0]);
    vi.advanceTimersByTime(sweep - 1);
    expect(done).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(done).toHaveBeenCalledTimes(1);
  });

  it.each([10, 400, 0])('an edit without added lines sweeps after the opening and finishes 800 ms later (%s cps)', (cps) => {
    const { replay, done } = start('a\nb', 'a\nb', cps);
    vi.advanceTimersByTime(cps > 200 ? 120 : 350);
    expect(replay.phase).toBe('sweep');
    vi.advanceTimersByTime(799);
    expect(done).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(done).toHaveBeenCalledTimes(1);
  });

  it('a pause holds the typing and the opening, resuming goes on where it stopped', () => {
    const { replay, done } = start('', 'abc', 10, true);
    vi.advanceTimersByTime(5000);
    expect(replay.phase).toBe('opening');
    replay.setPaused(false);
    vi.advanceTimersByTime(350);
    expect(state(replay)).toEqual(['typing', 1, 1]);
    replay.setPaused(true);
    vi.advanceTimersByTime(5000);
    expect(state(replay)).toEqual(['typing', 1, 1]);
    replay.setPaused(false);
    expect(state(replay)).toEqual(['typing', 1, 2]);
    vi.advanceTimersByTime(200);
    expect(replay.phase).toBe('sweep');
    replay.setPaused(true);
    vi.advanceTimersByTime(5000);
    expect(done).not.toHaveBeenCalled();
    replay.setPaused(false);
    vi.advanceTimersByTime(800);
    expect(done).toHaveBeenCalledTimes(1);
  });

  it('stops for good when destroyed, wherever it is', () => {
    const { replay, done } = start('', 'abc', 10);
    vi.advanceTimersByTime(450);
    replay.destroy();
    const seen = state(replay);
    replay.setPaused(true);
    replay.setPaused(false);
    vi.advanceTimersByTime(10000);
    expect(state(replay)).toEqual(seen);
    expect(done).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
  });
});
