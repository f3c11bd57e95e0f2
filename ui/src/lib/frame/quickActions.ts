// The main window's one palette: entries with a host command run here; the
// others go to the handler the chat panel registers.
import { invoke } from '$lib/host';

export interface QuickAction {
  id: string;
  label: string;
  command?: string;
  args?: Record<string, unknown>;
}

type Handler = (action: QuickAction) => void;
let handler: Handler | null = null;

/** The chat panel registers its handler for entries without a host command; null removes it. */
export function setQuickActionHandler(next: Handler | null): void {
  handler = next;
}

export async function runQuickAction(action: QuickAction): Promise<void> {
  if (action.command) {
    try {
      await invoke(action.command, action.args ?? {});
    } catch (e) {
      console.error('Quick-Action invoke failed:', e);
    }
    return;
  }
  handler?.(action);
}
