import { describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import { get } from 'svelte/store';
import { storeOf } from './storeOf.svelte';

describe('storeOf', () => {
  it('reads the current value at every get, also after it went back and forth', () => {
    let v = $state(false);
    const store = storeOf(() => v);
    const seen = [get(store)];
    v = true;
    seen.push(get(store));
    v = false;
    seen.push(get(store));
    expect(seen).toEqual([false, true, false]);
  });

  it('tells a subscriber each change once and nothing after it unsubscribed', () => {
    let v = $state(1);
    const seen: number[] = [];
    const off = storeOf(() => v).subscribe((x) => seen.push(x));
    v = 2;
    flushSync();
    v = 2;
    v = 3;
    flushSync();
    off();
    v = 4;
    flushSync();
    expect(seen).toEqual([1, 2, 3]);
  });
});
