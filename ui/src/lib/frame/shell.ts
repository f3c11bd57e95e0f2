// The root layout's start-up steps and the global stop.
import { invoke, windowLabel } from '$lib/host';
import { agentsState } from '$lib/state/agents.svelte';
import { sessionState, showSession, stopTurns, type SessionRecord } from '$lib/state/session.svelte';
import { setupEventListeners } from '$lib/state/wiring';

type Settled<T> = { ok: true; value: T } | { ok: false; error: unknown };

function settle<T>(p: Promise<T>): Promise<Settled<T>> {
  return p.then(
    (value) => ({ ok: true as const, value }),
    (error) => ({ ok: false as const, error })
  );
}

/**
 * Runs once per window when the frame is mounted. The listener setup has no
 * guard: when it fails, nothing else runs. Every later step has its own.
 *
 * The steps' questions go to the program together, in the steps' order (none
 * of them depends on another's answer), and their answers are taken in that
 * order, so every step still shows and logs after the one before it.
 */
export async function runStartup(setVersion: (v: string) => void): Promise<void> {
  await setupEventListeners();

  const version = settle(invoke<string>('get_current_version'));
  const model = settle(invoke<string>('get_current_model'));
  const mode = settle(invoke<string>('get_agent_mode'));
  // The sticky context goes to the agent once, from the main window.
  const sticky = windowLabel() === 'main' ? settle(invoke<Record<string, any>>('init_sticky_context')) : null;
  const active = settle(invoke<SessionRecord | null>('get_active_session'));

  const v = await version;
  if (v.ok) setVersion(String(v.value ?? ''));
  else {
    console.warn('App-Version konnte nicht geladen werden:', v.error);
    setVersion('dev');
  }

  const m = await model;
  if (!m.ok) console.warn('Modell konnte nicht geladen werden:', m.error);
  else if (typeof m.value === 'string' && m.value) agentsState.model = m.value;

  const a = await mode;
  if (!a.ok) console.warn('Agent-Modus konnte nicht geladen werden:', a.error);
  else if (typeof a.value === 'string' && a.value) agentsState.mode = a.value;

  if (sticky) {
    const r = await sticky;
    if (!r.ok) console.warn('Sticky Context konnte nicht geladen werden:', r.error);
    else if (r.value) {
      const s = r.value;
      sessionState.stickyContext = {
        loaded: !!s.loaded,
        entries: s.entries ?? 0,
        estimatedTokens: s.estimated_tokens ?? 0,
        hasUserInfo: !!s.has_user_info,
        hasProject: !!s.has_project,
        credentialsCount: s.credentials_count ?? 0,
        rulesCount: s.rules_count ?? 0
      };
      if (s.loaded) console.log(`📌 Sticky Context geladen: ${s.entries} Einträge, ~${s.estimated_tokens} Token`);
    }
  }

  try {
    const r = await active;
    if (!r.ok) throw r.error;
    const session = r.value;
    if (session) {
      console.log('📂 Lade aktive Session:', session.title);
      // A session the window's list chose meanwhile stays shown.
      const n = await showSession(session, { first: true });
      if (n) console.log(`💬 ${n} Nachrichten geladen`);
    }
  } catch (e) {
    console.warn('Aktive Session konnte nicht geladen werden:', e);
  }
}

/** Stops every agent; the turn counts as over whatever the host answers. */
export async function stopTurn(): Promise<void> {
  try {
    await invoke('stop_all_agents');
  } catch (e) {
    console.error('Fehler beim Stoppen:', e);
  }
  stopTurns();
}
