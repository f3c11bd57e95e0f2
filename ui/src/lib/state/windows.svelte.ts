// Which window this page runs in, and which window carries out the chat's side
// effects (saving, counting, hooks, hints, slides): the one that owns the chat.
// Other windows keep their display state up to date.
import { windowLabel } from '$lib/host';
import { Field } from './field.svelte';

class WindowState {
  readonly fields = {
    /** The chat runs in its own window (the main window then shows none). */
    chatDetached: new Field(false)
  };
  get chatDetached() { return this.fields.chatDetached.value; }
  set chatDetached(v) { this.fields.chatDetached.value = v; }
}

export const windows = new WindowState();

export const chatDetached = windows.fields.chatDetached;

/** Whether this window carries out the chat's side effects. */
export function ownsChat(): boolean {
  const label = windowLabel();
  return label === 'chat-detached' || (label === 'main' && !windows.chatDetached);
}

export function isMainWindow(): boolean {
  return windowLabel() === 'main';
}

/** Whether this window can show the chat: the main window and the detached chat. */
export function showsChat(): boolean {
  const label = windowLabel();
  return label === 'main' || label === 'chat-detached';
}
