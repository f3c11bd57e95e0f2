// The agent modes: how the main agent shares its work with sub-agents. The
// status bar's menu, the settings view, the chat's mode line and the agent
// view's badge show them from this one table.

export interface AgentMode {
  id: string;
  name: string;
  icon: string;
  description: string;
  /** The chat's line above the composer while the mode is on: icon and text. */
  banner?: { icon: string; text: string };
  /** The agent view's badge for the mode. */
  badge?: { text: string; tone: string };
}

export const AGENT_MODES: AgentMode[] = [
  { id: 'solo', name: 'Solo', icon: '🎯', description: 'Main Agent macht alles selbst' },
  {
    id: 'handlanger',
    name: 'Handlanger',
    icon: '👷',
    description: 'Main denkt, Sub-Agents führen aus',
    banner: { icon: '👷', text: 'Handlanger-Modus' },
    badge: { text: '👷 Handlanger-Auftrag', tone: 'warning' }
  },
  {
    id: 'experten',
    name: 'Experten',
    icon: '🧠',
    description: 'Jeder Agent denkt selbst',
    banner: { icon: '🎓', text: 'Experten-Modus' },
    badge: { text: '🎓 Experten-Auftrag', tone: 'accent' }
  },
  {
    id: 'auto',
    name: 'Auto',
    icon: '🔄',
    description: 'Automatisch basierend auf Aufgabe',
    banner: { icon: '🤖', text: 'Auto-Modus' },
    badge: { text: '🤖 Auto', tone: 'info' }
  }
];

function modeOf(mode: string): AgentMode | undefined {
  return AGENT_MODES.find((m) => m.id === mode);
}

/** A mode's name; an unknown mode reads as "Solo". */
export function modeLabel(mode: string): string {
  return modeOf(mode)?.name ?? 'Solo';
}

/** The chat's mode line of a mode, or null (solo and unknown modes show none). */
export function modeBanner(mode: string): { icon: string; text: string } | null {
  return modeOf(mode)?.banner ?? null;
}

/** The agent view's badge of a mode, or null. */
export function modeBadge(mode: string): { text: string; tone: string } | null {
  return modeOf(mode)?.badge ?? null;
}
