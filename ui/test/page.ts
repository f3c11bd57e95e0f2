// Loads the page's modules afresh over a new mock host, so that module state
// (listeners, streaming message, recall flag) never leaks between tests. The
// state modules come back as one namespace.
import { vi } from 'vitest';
import { get } from 'svelte/store';
import { installMockHost, type MockHost, type ScriptEntry } from './mockHost.js';

export type Stores = typeof import('./state');

export async function freshPage(options: { label?: string; script?: Record<string, ScriptEntry> } = {}) {
  vi.resetModules();
  delete window.__TW_WINDOW_LABEL__;
  const host: MockHost = installMockHost(window, options);
  const stores: Stores = await import('./state');
  return { host, stores };
}

/** Lets pending promise chains and zero timers run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}

export { get };
