// One field of a state class: a value in runes (a class getter reading it is
// tracked like `$state`) that is also a writable store, whose subscribers hear
// every write at once, in order, as a `writable`'s do. Views that read
// `$store` and code that subscribes keep their timing this way.
import { writable, type Writable } from 'svelte/store';

export class Field<T> implements Writable<T> {
  #value: T;
  // Counts the writes, so that a list changed in place and set again is seen as changed.
  #writes = $state(0);
  #store: Writable<T>;

  constructor(initial: T) {
    this.#value = initial;
    this.#store = writable(initial);
  }

  get value(): T {
    void this.#writes;
    return this.#value;
  }

  set value(next: T) {
    // Like a writable: an equal plain value changes nothing, an object always does.
    if (next === this.#value && (next === null || typeof next !== 'object') && typeof next !== 'function') return;
    this.#value = next;
    this.#writes++;
    this.#store.set(next);
  }

  set(next: T): void {
    this.value = next;
  }

  update(fn: (value: T) => T): void {
    this.value = fn(this.#value);
  }

  subscribe(run: (value: T) => void, invalidate?: () => void): () => void {
    return this.#store.subscribe(run, invalidate);
  }
}
