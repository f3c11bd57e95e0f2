// Tables and the search rules of the settings view.
import { AGENT_MODES } from './agentModes';

export type CategoryId = 'general' | 'appearance' | 'voice' | 'model' | 'commands' | 'hooks' | 'permissions' | 'about';
export type SectionId = 'mode' | 'look' | 'font' | 'voice' | 'model' | 'commands' | 'hooks' | 'permissions' | 'about';

export const CATEGORIES: { id: CategoryId; label: string; icon: string }[] = [
  { id: 'general', label: 'Allgemein', icon: '⚙️' },
  { id: 'appearance', label: 'Chat-Darstellung', icon: '🎨' },
  { id: 'voice', label: 'Stimme', icon: '🔊' },
  { id: 'model', label: 'Modell', icon: '🤖' },
  { id: 'commands', label: 'Commands', icon: '⌨️' },
  { id: 'hooks', label: 'Hooks', icon: '🪝' },
  { id: 'permissions', label: 'Berechtigungen', icon: '🛡️' },
  { id: 'about', label: 'Über', icon: 'ℹ️' }
];

const MODEL_ICONS: Record<string, string> = { haiku: '🐦', sonnet: '📝', opus: '🎭' };
export const MODEL_PRICES: Record<string, { input: number; output: number }> = {
  haiku: { input: 0.25, output: 1.25 },
  sonnet: { input: 3, output: 15 },
  opus: { input: 15, output: 75 }
};

const has = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);
export const modelIcon = (id: string) => (has(MODEL_ICONS, id) ? MODEL_ICONS[id] : '🤖');
export const modelPrice = (id: string) => (has(MODEL_PRICES, id) ? MODEL_PRICES[id] : null);
export const priceText = (usd: number) => `$${usd.toFixed(2)}/1M`;

const BADGES: Record<string, { icon: string; label: string }> = {
  builtin: { icon: '📦', label: 'Eingebaut' },
  custom: { icon: '📝', label: 'Custom' },
  skill: { icon: '⚡', label: 'Skill' }
};
export const commandBadge = (category: string) => (has(BADGES, category) ? BADGES[category] : { icon: '📄', label: category });

export const SECTION_CATEGORY: Record<SectionId, CategoryId> = {
  mode: 'general',
  look: 'general',
  font: 'appearance',
  voice: 'voice',
  model: 'model',
  commands: 'commands',
  hooks: 'hooks',
  permissions: 'permissions',
  about: 'about'
};

export interface ModelInfo {
  id: string;
  name: string;
  description: string;
}
export interface SlashCommand {
  name: string;
  description: string;
  category: string;
  source: string;
}
export interface HookInfo {
  event: string;
  name: string;
  description: string;
  enabled: boolean;
}

const includes = (text: string | null | undefined, q: string) => (text ?? '').toLowerCase().includes(q);

export const commandMatches = (c: SlashCommand, q: string) => includes(c.name, q) || includes(c.description, q);
export const hookMatches = (h: HookInfo, q: string) => includes(h.name, q) || includes(h.event, q);

/** Which sections show: the chosen category's without a search, else those the search text matches. */
export function visibleSections(
  search: string,
  category: CategoryId,
  data: { models: ModelInfo[]; commands: SlashCommand[]; hooks: HookInfo[] }
): Set<SectionId> {
  const q = search.toLowerCase();
  const all = Object.keys(SECTION_CATEGORY) as SectionId[];
  if (q === '') return new Set(all.filter((s) => SECTION_CATEGORY[s] === category));
  const match: Record<SectionId, boolean> = {
    mode: AGENT_MODES.some((m) => includes(m.name, q)),
    look: false,
    font: includes('darstellung schrift schriftart schriftgroesse chat font', q),
    voice: includes('stimme voice tts piper sprache vorlesen', q),
    model: data.models.some((m) => includes(m.name, q)),
    commands: data.commands.some((c) => commandMatches(c, q)),
    hooks: data.hooks.some((h) => hookMatches(h, q)),
    permissions: includes('berechtigungen permissions', q),
    about: includes('version update über about', q)
  };
  return new Set(all.filter((s) => match[s]));
}

