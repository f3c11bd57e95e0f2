// A readable store over state kept in runes, for code that still reads stores
// (`$store` in markup, `get(store)`).
import { untrack } from 'svelte';
import type { Readable } from 'svelte/store';

/** The value `read` gives, as a store: current at once on subscribing, then on every change. */
export function storeOf<T>(read: () => T): Readable<T> {
  return {
    subscribe(run) {
      let last = untrack(read);
      run(last);
      return $effect.root(() => {
        $effect.pre(() => {
          const value = read();
          if (value === last) return;
          last = value;
          untrack(() => run(value));
        });
      });
    }
  };
}
