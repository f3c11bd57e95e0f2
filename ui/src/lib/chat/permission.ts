// The approval mode the composer's lock button shows and switches. The host
// decides what waits for the user: in "default" every edit and every command
// not rated safe, in "acceptEdits" commands not rated safe and edits outside
// the project, in "bypassPermissions" nothing; blocked patterns and deny rules
// refuse in every mode.
import { get } from 'svelte/store';
import { invoke } from '$lib/host';
import { permissionMode } from '$lib/state/agents.svelte';

export const MODES = ['default', 'acceptEdits', 'bypassPermissions'];
export const MODE_ICON: Record<string, string> = { default: '🔒', acceptEdits: '🔓', bypassPermissions: '⚡' };
export const MODE_TITLE: Record<string, string> = {
  default:
    'Nachfragen: jeder Edit und jeder Befehl, der nicht als sicher gilt, wartet auf deine Freigabe. Klick: Edits im Projekt automatisch.',
  acceptEdits:
    'Edits im Projekt automatisch; Befehle, die nicht als sicher gelten, und Edits außerhalb des Projekts warten auf deine Freigabe. Klick: alles automatisch.',
  bypassPermissions: 'Alles automatisch, ohne Nachfrage; blockierte Befehle und Verbots-Regeln gelten weiter. Klick: Nachfragen.'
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
