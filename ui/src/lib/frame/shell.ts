// The root layout's start-up steps and the global stop.
import { endAhead, invoke, windowLabel } from '$lib/host';
import { agentsState } from '$lib/state/agents.svelte';
import { sessionState, showSession, startingUp, stopTurns, type SessionRecord } from '$lib/state/session.svelte';
import { setupEventListeners } from '$lib/state/wiring';

/** The promise itself, its refusal taken up later by whoever awaits it. */
function asked<T>(p: Promise<T>): Promise<T> {
  p.catch(() => {});
  return p;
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
  startingUp(true);
  try {
    await startUp(setVersion);
  } finally {
    // Start-up is done: what was asked ahead and not taken is asked anew when needed.
    endAhead();
    startingUp(false);
  }
}

async function startUp(setVersion: (v: string) => void): Promise<void> {
  await setupEventListeners();

  const version = asked(invoke<string>('get_current_version'));
  const model = asked(invoke<string>('get_current_model'));
  const mode = asked(invoke<string>('get_agent_mode'));
  // The sticky context goes to the agent once, from the main window.
  const sticky = windowLabel() === 'main' ? asked(invoke<Record<string, any>>('init_sticky_context')) : null;
  const active = asked(invoke<SessionRecord | null>('get_active_session'));

  try {
    setVersion(String((await version) ?? ''));
  } catch (e) {
    console.warn('App-Version konnte nicht geladen werden:', e);
    setVersion('dev');
  }

  try {
    const m = await model;
    if (typeof m === 'string' && m) agentsState.model = m;
  } catch (e) {
    console.warn('Modell konnte nicht geladen werden:', e);
  }

  try {
    const a = await mode;
    if (typeof a === 'string' && a) agentsState.mode = a;
  } catch (e) {
    console.warn('Agent-Modus konnte nicht geladen werden:', e);
  }

  if (sticky) {
    try {
      const s = await sticky;
      if (s) {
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
    } catch (e) {
      console.warn('Sticky Context konnte nicht geladen werden:', e);
    }
  }

  try {
    const session = await active;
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
