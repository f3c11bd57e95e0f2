// The main window's start-up questions, asked as soon as the page's first code
// runs: while the rest of the first page loads and is laid out, the program
// answers them, and the views that ask them later take the answers (see
// askAhead). Only questions that read; each step still asks in its own order.
import { askAhead, windowLabel } from '$lib/host';
import { loadMarkdown } from '$lib/chat/markdownModule';
import { pageQuery, sessionsQuery, type ProjectRecord, type SessionRecord } from '$lib/state/session.svelte';
import { MONITOR_EVENTS_AT_START } from '$lib/state/monitor.svelte';

function quietly<T>(p: Promise<T>): Promise<T | null> {
  return p.catch(() => null);
}

export function askStartAhead(): void {
  if (windowLabel() !== 'main') return;
  // The listener setup's, then the session list's, then the root layout's questions.
  askAhead('load_monitor_events', { limit: MONITOR_EVENTS_AT_START });
  const projects = askAhead<ProjectRecord[]>('list_projects');
  const chosen = askAhead<string | null>('get_setting', { key: 'current_project_id' });
  const active = askAhead<SessionRecord | null>('get_active_session');
  askAhead('get_current_version');
  askAhead('get_current_model');
  askAhead('get_agent_mode');
  // The shown session's last page, and the renderer its rows need.
  void quietly(active).then((session) => {
    if (!session || !(session.message_count > 0)) return;
    loadMarkdown().catch(() => {});
    askAhead('load_messages', pageQuery(session.id));
  });
  // The list's first page of sessions, in the project chosen last.
  void Promise.all([quietly(projects), quietly(chosen)]).then(([list, id]) => {
    const dir = (id ? (list ?? []).find((p) => p.id === id) : undefined)?.working_dir || null;
    askAhead('list_sessions', sessionsQuery(dir));
  });
}
