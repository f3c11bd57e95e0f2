// The agent modes: how the main agent shares its work with sub-agents. The
// status bar's menu and the settings view offer them from this one table.

export interface AgentMode {
  id: string;
  name: string;
  icon: string;
  description: string;
}

export const AGENT_MODES: AgentMode[] = [
  { id: 'solo', name: 'Solo', icon: '🎯', description: 'Main Agent macht alles selbst' },
  { id: 'handlanger', name: 'Handlanger', icon: '👷', description: 'Main denkt, Sub-Agents führen aus' },
  { id: 'experten', name: 'Experten', icon: '🧠', description: 'Jeder Agent denkt selbst' },
  { id: 'auto', name: 'Auto', icon: '🔄', description: 'Automatisch basierend auf Aufgabe' }
];

/** A mode's name; an unknown mode reads as "Solo". */
export function modeLabel(mode: string): string {
  return AGENT_MODES.find((m) => m.id === mode)?.name ?? 'Solo';
}
