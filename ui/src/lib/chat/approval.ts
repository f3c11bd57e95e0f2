// Accepting and rejecting pending file changes, shared by the approval bar and the diff cards.
import { get } from 'svelte/store';
import { invoke } from '$lib/host';
import { addMessage, pendingChanges, type PendingChange } from '$lib/stores';

function drop(toolId: string): void {
  pendingChanges.update((list) => list.filter((c) => c.toolId !== toolId));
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
