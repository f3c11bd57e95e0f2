// The replay of a file edit: "opening", then the added lines typed one
// character per tick, a short "sweep" and "done". One timer at a time.
import type { DiffLine } from './lineDiff';

export type ReplayPhase = 'opening' | 'typing' | 'sweep' | 'done';

const SWEEP_MS = 800;
const SWEEP_AFTER_JUMP_MS = 600;

export class EditReplay {
  phase = $state<ReplayPhase>('opening');
  /** Index of the "add" line being typed, -1 for none. */
  cursor = $state(-1);
  /** Characters of the cursor line shown so far. */
  count = $state(0);

  #lines: DiffLine[];
  #cps: number;
  #onDone: (() => void) | undefined;
  #paused: boolean;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #destroyed = false;
  // What a paused opening or sweep goes on with when it is resumed.
  #pending: { run: () => void; ms: number } | null = null;

  constructor(lines: DiffLine[], charsPerSecond: number, paused = false, onDone?: () => void) {
    this.#lines = lines;
    this.#cps = charsPerSecond;
    this.#paused = paused;
    this.#onDone = onDone;
    this.#later(() => this.#beginTyping(), charsPerSecond > 200 ? 120 : 350);
  }

  get paused(): boolean {
    return this.#paused;
  }

  setPaused(paused: boolean): void {
    if (paused === this.#paused || this.#destroyed) return;
    this.#paused = paused;
    if (paused) {
      this.#cancel();
    } else if (this.phase === 'typing') {
      this.#tick();
    } else if (this.#pending) {
      this.#later(this.#pending.run, this.#pending.ms);
    }
  }

  destroy(): void {
    this.#destroyed = true;
    this.#cancel();
  }

  #later(run: () => void, ms: number): void {
    this.#cancel();
    this.#pending = { run, ms };
    if (this.#paused) return;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#pending = null;
      run();
    }, ms);
  }

  #cancel(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  #nextAdd(after: number): number {
    for (let k = after + 1; k < this.#lines.length; k++) if (this.#lines[k].kind === 'add') return k;
    return -1;
  }

  #beginTyping(): void {
    this.phase = 'typing';
    this.cursor = this.#nextAdd(-1);
    this.count = 0;
    this.#tick();
  }

  #tick(): void {
    if (this.#paused || this.#destroyed) return;
    if (this.cursor < 0) return this.#sweep(SWEEP_MS);
    const delay = 1000 / this.#cps;
    if (!(this.#cps > 0) || delay <= 1) {
      // Too fast to type: show the whole result at once.
      this.cursor = -1;
      this.count = 0;
      return this.#sweep(SWEEP_AFTER_JUMP_MS);
    }
    // An empty line counts as one character, so it still takes a tick.
    if (this.count >= Math.max(this.#lines[this.cursor].text.length, 1)) {
      this.cursor = this.#nextAdd(this.cursor);
      this.count = 0;
      if (this.cursor < 0) return this.#sweep(SWEEP_MS);
    }
    this.count += 1;
    this.#later(() => this.#tick(), delay);
  }

  #sweep(ms: number): void {
    this.phase = 'sweep';
    this.#later(() => this.#finish(), ms);
  }

  #finish(): void {
    this.phase = 'done';
    this.#onDone?.();
  }
}
