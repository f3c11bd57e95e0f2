// Accepting, rejecting and rewinding recorded file changes, shared by the
// approval bar, the diff cards and the messages' "↶".
import { get } from 'svelte/store';
import { invoke } from '$lib/host';
import { addMessage, messages, pendingChanges, type PendingChange } from '$lib/state/conversation.svelte';
import { restorable, type CheckpointRow } from '$lib/state/session.svelte';

/** A change is decided: it leaves the bar, and no answer can be set back to it any more. */
function drop(toolId: string): void {
  pendingChanges.update((list) => list.filter((c) => c.toolId !== toolId));
  forgetCheckpoints((id) => id === toolId);
}

function forgetCheckpoints(gone: (toolId: string) => boolean): void {
  const list = get(messages);
  if (!list.some((m) => m.checkpoints?.some(gone))) return;
  messages.set(list.map((m) => (m.checkpoints?.some(gone) ? { ...m, checkpoints: m.checkpoints.filter((id) => !gone(id)) } : m)));
}

export async function acceptChange(toolId: string): Promise<void> {
  await invoke('accept_change', { toolId });
  drop(toolId);
}

/** Answers the host's text ("Datei zurueckgesetzt: …"). */
export async function rejectChange(toolId: string): Promise<string> {
  const answer = await invoke<string>('reject_change', { toolId });
  drop(toolId);
  return typeof answer === 'string' ? answer : '';
}

/** The first pending change for a tool call: same id, else same file. */
export function changeForCall(list: PendingChange[], id: string, input: Record<string, unknown>): PendingChange | undefined {
  const path = typeof input.file_path === 'string' ? input.file_path : typeof input.path === 'string' ? input.path : undefined;
  return list.find((c) => c.toolId === id) ?? (path ? list.find((c) => c.filePath === path) : undefined);
}

// One approval action at a time, page-wide.
let busy = false;
export const approvalBusy = { get: () => busy };

export async function runApproval(kind: 'accept' | 'reject', change: PendingChange): Promise<void> {
  if (busy) return;
  busy = true;
  try {
    if (kind === 'accept') await acceptChange(change.toolId);
    else addMessage('system', `↩️ ${await rejectChange(change.toolId)}`);
  } catch (e) {
    addMessage('system', `${kind === 'accept' ? 'Fehler beim Anwenden' : 'Fehler beim Ablehnen'}: ${e}`);
  } finally {
    busy = false;
  }
}

export async function runAll(kind: 'accept' | 'reject'): Promise<void> {
  for (const change of get(pendingChanges).slice()) await runApproval(kind, change);
}

/** The host's list of restored files as the chat reports it. */
export function rewindText(files: string[]): string {
  if (files.length === 0) return 'Keine Datei zurueckgesetzt: die Änderungen waren schon übernommen oder verworfen';
  if (files.length === 1) return `Datei zurueckgesetzt: ${files[0]}`;
  return `${files.length} Dateien zurueckgesetzt: ${files.join(', ')}`;
}

/**
 * Sets the session's files back to a checkpoint (the host restores it and the
 * session's older open ones), reports the restored files and drops every
 * change that is no longer open from the bar and the answers.
 */
export async function rewindTo(toolId: string, sessionId: string): Promise<void> {
  if (busy) return;
  busy = true;
  let failed = false;
  try {
    const restored = await invoke<string[]>('rewind_to_checkpoint', { toolId, sessionId });
    addMessage('system', `↩️ ${rewindText(Array.isArray(restored) ? restored : [])}`);
  } catch (e) {
    // A file it may not restore leaves the others restored: the bar follows the store either way.
    addMessage('system', `Fehler beim Zuruecksetzen: ${e}`);
    failed = true;
  } finally {
    busy = false;
  }
  await settleAfterRewind(toolId, sessionId, failed);
}

async function settleAfterRewind(toolId: string, sessionId: string, failed: boolean): Promise<void> {
  try {
    const rows = (await invoke<CheckpointRow[]>('list_checkpoints', { sessionId })) ?? [];
    const settled = new Set(rows.filter((r) => !restorable(r)).map((r) => r.tool_id));
    pendingChanges.update((list) => list.filter((c) => !settled.has(c.toolId)));
    forgetCheckpoints((id) => settled.has(id));
  } catch (e) {
    console.warn('Checkpoints nach dem Zuruecksetzen nicht lesbar:', e);
    // After a rewind without error the checkpoint itself is set back for sure.
    if (!failed) drop(toolId);
  }
}
