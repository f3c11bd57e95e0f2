import { writable } from 'svelte/store';

// The update dialog of this window is open.
export const updateDialogOpen = writable(false);
// A manual update check is asked for (the settings view sets it; the dialog
// sets it back and checks).
export const updateCheckManual = writable(false);
