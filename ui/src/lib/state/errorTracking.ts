// Fingerprints of tool errors and their counting. The fingerprint is a stored
// key (error tracker and knowledge base file repeated errors under it), so it
// must stay exactly as computed here.
import { invoke } from '$lib/host';
import { addMonitorEvent } from './monitor.svelte';

const PATH = /\/[A-Za-z0-9_/.\-]+/g;
const UUID_HEAD = /[0-9a-fA-F]{8}-[0-9a-fA-F]{4}/g;
const DIGITS = /[0-9]+/g;
const AUTO_PATTERN_THRESHOLD = 3;

/** "err_" + base 36 of a 31-multiplier hash over the masked, normalised text. */
export function errorHash(text: string): string {
  const normalised = (text ?? '')
    .slice(0, 200)
    .replace(PATH, '<PATH>')
    .replace(UUID_HEAD, '<UUID>')
    .replace(DIGITS, '<N>')
    .replace(/\s+/g, ' ')
    .trim()
    .toLowerCase();
  let h = 0;
  for (let i = 0; i < normalised.length; i++) h = (Math.imul(h, 31) + normalised.charCodeAt(i)) | 0;
  return 'err_' + Math.abs(h).toString(36);
}

/** Counts a failed tool's error; at the third time files it as a knowledge entry. Never throws. */
export async function trackToolError(output: string, tool: string): Promise<void> {
  try {
    const hash = errorHash(output);
    const errorMessage = output.slice(0, 1000);
    const answer = await invoke<[number, number | null]>('track_error', { errorHash: hash, errorMessage, tool });
    if (!Array.isArray(answer)) throw new Error('track_error: unerwartete Antwort');
    const [count, kbPatternId] = answer;
    console.log(`📊 Fehler-Tracking: ${hash} → ${count}x (KB: ${kbPatternId ?? 'noch nicht'})`);
    if (count >= AUTO_PATTERN_THRESHOLD && kbPatternId == null) {
      console.log(`🆕 Auto-Pattern: Fehler ${count}x aufgetreten, speichere in KB...`);
      const kbId = await invoke<number>('auto_save_error_pattern', {
        errorHash: hash,
        errorMessage,
        tool,
        occurrenceCount: count
      });
      await invoke('set_error_kb_pattern', { errorHash: hash, kbPatternId: kbId });
      addMonitorEvent('hook', `Auto-Pattern erstellt: KB #${kbId} (${count}x ${tool})`, {
        errorHash: hash,
        kbId,
        occurrenceCount: count,
        tool
      });
    }
  } catch (e) {
    console.debug('Fehler-Tracking fehlgeschlagen:', e);
  }
}
