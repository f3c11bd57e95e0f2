// The approval mode the composer's lock button shows and switches: it asks
// before every edit and command, takes edits without asking, or asks nothing.
import { get } from 'svelte/store';
import { invoke } from '$lib/host';
import { permissionMode } from '$lib/state/agents.svelte';

export const MODES = ['default', 'acceptEdits', 'bypassPermissions'];
export const MODE_ICON: Record<string, string> = { default: '🔒', acceptEdits: '🔓', bypassPermissions: '⚡' };
export const MODE_TITLE: Record<string, string> = {
  default: 'Approval-Modus: Nachfragen vor jedem Edit/Bash. Klick: Edits automatisch.',
  acceptEdits: 'Approval-Modus: Edits automatisch, Bash fragt nach. Klick: alles automatisch (Yolo).',
  bypassPermissions: 'Yolo: alles laeuft ohne Nachfrage. Klick: Approval-Modus aus.'
};

/** The next mode in turn, shown at once and passed to the program. */
export function togglePermission(): void {
  const next = MODES[(MODES.indexOf(get(permissionMode)) + 1) % MODES.length];
  permissionMode.set(next);
  invoke('set_permission_mode', { mode: next }).catch((e) => console.error('Approval-Modus setzen fehlgeschlagen:', e));
}

/** Takes the program's mode on start; one other than the default is set once more so the agent has it too. */
export function loadPermissionMode(): void {
  invoke<string>('get_permission_mode')
    .then((mode) => {
      if (typeof mode === 'string' && MODES.includes(mode)) {
        permissionMode.set(mode);
        if (mode !== 'default') return invoke('set_permission_mode', { mode });
      }
    })
    .catch((e) => console.warn('Approval-Modus nicht lesbar:', e));
}
