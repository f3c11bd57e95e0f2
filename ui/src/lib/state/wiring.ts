// The one table from the program's host events to the page state's handlers,
// and the registration of them at a window's start.
import { invoke, listen, type HostEventName, type HostEvents, type Unlisten } from '$lib/host';
import { onModeChanged, onSubagentStopped } from './agents.svelte';
import { loadMonitorEvents, MONITOR_EVENTS_AT_START, onMonitor } from './monitor.svelte';
import { loadPendingPermissions, onPermissionClosed, onPermissionRequest } from './permissions.svelte';
import {
  onAgentStarted,
  onAgentStopped,
  onAgentsStopped,
  onAllStopped,
  onBridgeDisconnected,
  onClaudeResult,
  onClaudeText,
  onFileChange,
  onSessionCreated,
  onSubagentStarted,
  onToolEnd,
  onToolStart
} from './stream';
import { onAnswerStored } from './storedAnswers';
import { onAgentRetry, onTurnWaiting } from './turnNotices.svelte';
import { isMainWindow, showsChat } from './windows.svelte';

type Handler = { [K in HostEventName]: readonly [K, (payload: HostEvents[K]) => unknown] }[HostEventName];

const HANDLERS: readonly Handler[] = [
  ['bridge-ready', () => console.log('✅ Bridge bereit')],
  ['session-created', onSessionCreated],
  ['agent-started', onAgentStarted],
  ['agent-stopped', onAgentStopped],
  ['all-stopped', onAllStopped],
  ['subagent-started', onSubagentStarted],
  ['subagent-stopped', onSubagentStopped],
  ['tool-start', onToolStart],
  ['tool-end', onToolEnd],
  ['claude-text', onClaudeText],
  ['claude-result', onClaudeResult],
  ['agents-stopped', onAgentsStopped],
  ['mode-changed', onModeChanged],
  ['monitor', onMonitor],
  ['file-change', onFileChange],
  ['bridge-disconnected', onBridgeDisconnected],
  ['permission-request', onPermissionRequest],
  ['permission-closed', onPermissionClosed],
  ['turn-waiting', onTurnWaiting],
  ['agent-retry', onAgentRetry],
  ['answer-stored', onAnswerStored]
];

let unlisteners: Unlisten[] = [];

export async function setupEventListeners(): Promise<void> {
  console.log('🎧 Initialisiere Event-Listener...');
  teardownEventListeners();
  await loadMonitorEvents(MONITOR_EVENTS_AT_START);
  if (isMainWindow()) {
    invoke<number>('rebuild_messages_fts')
      .then((n) => {
        if (typeof n === 'number' && n > 0) console.log(`🔍 FTS5: ${n} Messages indiziert`);
      })
      .catch((e) => console.debug('FTS5-Neuaufbau nicht möglich:', e));
  }
  // All registrations go out at once, in the table's order, which is the
  // order the program takes them in; the first refusal fails the setup.
  const results = await Promise.allSettled(
    HANDLERS.map(([event, handler]) => {
      const run = handler as (payload: unknown) => unknown;
      return listen(event, (e) => void run(e.payload));
    })
  );
  for (const r of results) if (r.status === 'fulfilled') unlisteners.push(r.value);
  const refused = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
  if (refused) throw refused.reason;
  // Asked once the listeners hear the changes, so no request is missed in between.
  if (showsChat()) void loadPendingPermissions();
  console.log('✅ Event-Listener initialisiert');
}

export function teardownEventListeners(): void {
  const list = unlisteners;
  unlisteners = [];
  for (const off of list) off().catch(() => {});
}
