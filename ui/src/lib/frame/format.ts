// Texts of the status bar.
import { groupDigits } from '$lib/util';

/** "claude-sonnet-4-20250514" → "sonnet-4"; other ids stay as they are. */
export function shortModelName(model: string): string {
  return model.replace('claude-', '').replace(/-\d{8}$/, '');
}

export function contextText(inputTokens: number, percent: number): string {
  return `${groupDigits(inputTokens)} t (${percent}%)`;
}

export function contextTone(percent: number): 'danger' | 'warn' | 'normal' {
  return percent > 90 ? 'danger' : percent > 70 ? 'warn' : 'normal';
}

export function costText(cost: number): string {
  return cost < 0.01 ? `${(cost * 100).toFixed(1)} ¢` : `${cost.toFixed(3)} $`;
}

export const PHASE_LABELS: Record<string, string> = {
  thinking: 'denkt',
  streaming: 'streamt',
  'tool-use': 'Tool',
  subagent: 'Subagent'
};
