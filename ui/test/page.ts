// Loads the page's modules afresh over a new mock host, so that module state
// (listeners, streaming message, recall flag) never leaks between tests. The
// state modules come back as one namespace.
import { afterEach, beforeEach, vi } from 'vitest';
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

/**
 * For a test file that drives the wired page: every test starts with quiet
 * console output and ends with the listeners torn down. The returned boot
 * loads a fresh page, sets up its listeners, forgets the calls that made and
 * hands the page to `assign`.
 */
export function wiredPage(assign: (page: { host: MockHost; stores: Stores }) => void) {
  let current: Stores | undefined;
  beforeEach(() => {
    for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
  });
  afterEach(() => {
    current?.teardownEventListeners();
    current = undefined;
    vi.restoreAllMocks();
  });
  return async (options: Parameters<typeof freshPage>[0] = {}) => {
    const page = await freshPage(options);
    current = page.stores;
    assign(page);
    await page.stores.setupEventListeners();
    page.host.reset();
  };
}

/** Lets pending promise chains and zero timers run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}

export { get };
