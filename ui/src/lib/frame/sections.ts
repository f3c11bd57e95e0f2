// The drawer's sections and tabs, and where each tab's view comes from.
import type { Component } from 'svelte';
import ActivityIcon from '@lucide/svelte/icons/activity';
import DatabaseIcon from '@lucide/svelte/icons/database';
import WrenchIcon from '@lucide/svelte/icons/wrench';
import SettingsIcon from '@lucide/svelte/icons/settings';

export type SectionId = 'activity' | 'memory' | 'tools' | 'settings';
export type ViewModule = { default: Component<any> };

export interface Section {
  id: SectionId;
  title: string;
  icon: Component<any>;
  tabs: { id: string; label: string }[];
}

export const SECTIONS: Section[] = [
  {
    id: 'activity',
    title: 'Aktivität',
    icon: ActivityIcon,
    tabs: [
      { id: 'activity', label: 'Live' },
      { id: 'monitor', label: 'Monitor' },
      { id: 'perf', label: 'Kosten' }
    ]
  },
  {
    id: 'memory',
    title: 'Speicher',
    icon: DatabaseIcon,
    tabs: [
      { id: 'memory', label: 'Gedächtnis' },
      { id: 'knowledge', label: 'Wissensbasis' },
      { id: 'context', label: 'Kontext' }
    ]
  },
  {
    id: 'tools',
    title: 'Werkzeuge',
    icon: WrenchIcon,
    tabs: [
      { id: 'programs', label: 'Programme' },
      { id: 'voice', label: 'Sprache' },
      { id: 'agents', label: 'Agenten' },
      { id: 'guards', label: 'Guard-Rails' },
      { id: 'hooks', label: 'Hooks' }
    ]
  },
  {
    id: 'settings',
    title: 'Einstellungen',
    icon: SettingsIcon,
    tabs: [
      { id: 'settings', label: 'Einstellungen' },
      { id: 'audit', label: 'Audit-Log' }
    ]
  }
];

export const FIRST_TABS: Record<SectionId, string> = {
  activity: 'activity',
  memory: 'memory',
  tools: 'programs',
  settings: 'settings'
};

/** The section that holds a tab, or undefined for a tab no section has. */
export function sectionOfTab(tab: unknown): SectionId | undefined {
  return SECTIONS.find((s) => s.tabs.some((t) => t.id === tab))?.id;
}

// Each view's code is fetched the first time its tab is shown.
export const VIEW_LOADERS: Record<string, () => Promise<ViewModule>> = {
  activity: () => import('$lib/views/ActivityPanel.svelte'),
  monitor: () => import('$lib/views/MonitorPanel.svelte'),
  perf: () => import('$lib/views/PerformancePanel.svelte'),
  memory: () => import('$lib/views/MemoryPanel.svelte'),
  knowledge: () => import('$lib/views/KnowledgePanel.svelte'),
  context: () => import('$lib/views/ContextPanel.svelte'),
  programs: () => import('$lib/views/ProgramsPanel.svelte'),
  voice: () => import('$lib/views/VoicePanel.svelte'),
  agents: () => import('$lib/views/AgentView.svelte'),
  guards: () => import('$lib/views/GuardRailsPanel.svelte'),
  hooks: () => import('$lib/views/HooksPanel.svelte'),
  settings: () => import('$lib/views/SettingsPanel.svelte'),
  audit: () => import('$lib/views/AuditLog.svelte')
};
