// The main window's one palette: entries with a host command run here; the
// others go to the handler the chat panel registers.
import { invoke } from '$lib/host';

export interface QuickAction {
  id: string;
  label: string;
  /** Host command invoked without going through the chat panel. */
  command?: string;
  args?: Record<string, unknown>;
  description?: string;
  icon?: string;
  category?: string;
  letter?: string;
  /** Text put into the composer and sent. */
  text?: string;
}

export const QUICK_ACTION_CATEGORIES: [string, string][] = [
  ['build', '🔨 Build & Deploy'],
  ['git', '📦 Git'],
  ['session', '💬 Session'],
  ['navigation', '🧭 Navigation'],
  ['voice', '🎤 Sprache'],
  ['tools', '🛠️ Tools']
];

// "Neue Session" and the voice check need the chat panel's state, so they go to
// its handler rather than straight to the host.
export const QUICK_ACTIONS: QuickAction[] = [
  { id: 'build', label: 'Build starten', description: 'Desktop-App in der Nix-Shell kompilieren', icon: '🔨', category: 'build', letter: 'B', text: '/build' },
  { id: 'deploy', label: 'Deployen', description: 'Build + Push + CI/CD Pipeline starten', icon: '🚀', category: 'build', letter: 'D', text: '/deploy' },
  { id: 'test', label: 'Tests ausführen', description: 'cargo test + npm test', icon: '🧪', category: 'build', letter: 'T', text: 'Führe alle Tests aus (cargo test und npm test)' },
  { id: 'lint', label: 'Lint & Format', description: 'Code prüfen und formatieren', icon: '✨', category: 'build', text: 'Führe cargo clippy und npm run lint aus und behebe alle Warnungen' },
  { id: 'commit', label: 'Commit erstellen', description: 'Änderungen committen mit sinnvoller Message', icon: '📝', category: 'git', letter: 'C', text: 'Erstelle einen Commit für alle aktuellen Änderungen mit einer passenden Commit-Message' },
  { id: 'git-status', label: 'Git Status', description: 'Aktuellen Stand des Repos anzeigen', icon: '📊', category: 'git', text: 'Zeige git status, git diff --stat und die letzten 5 Commits' },
  { id: 'git-push', label: 'Git Push', description: 'Commits zum Remote pushen', icon: '⬆️', category: 'git', text: 'Pushe die aktuellen Commits zum Remote (git push)' },
  { id: 'changelog', label: 'Changelog aktualisieren', description: 'CHANGELOG.md mit den letzten Änderungen aktualisieren', icon: '📋', category: 'git', text: 'Aktualisiere die CHANGELOG.md mit den neuesten Änderungen seit dem letzten Eintrag' },
  { id: 'new-session', label: 'Neue Session', description: 'Neue Chat-Session starten', icon: '➕', category: 'session', letter: 'N' },
  { id: 'compact', label: 'Context komprimieren', description: 'Alte Nachrichten zusammenfassen (spart Tokens)', icon: '🗜️', category: 'session', text: '/compact' },
  { id: 'clear', label: 'Chat leeren', description: 'Alle Nachrichten in dieser Session löschen', icon: '🗑️', category: 'session', text: '/clear' },
  { id: 'detach-chat', label: 'Chat herauslösen', description: 'Chat in separatem Fenster öffnen', icon: '🪟', category: 'navigation', command: 'chat_window_open' },
  { id: 'settings', label: 'Einstellungen', description: 'Settings-Panel öffnen', icon: '⚙️', category: 'navigation' },
  { id: 'roadmap', label: 'Roadmap zeigen', description: 'Projekt-Roadmap und offene Tasks', icon: '🗺️', category: 'navigation', text: 'Zeige die aktuelle Roadmap (ROADMAP.md) und markiere was abgeschlossen und was offen ist' },
  { id: 'voice-check', label: 'Voice-Status prüfen', description: 'Whisper + Piper Verfügbarkeit testen', icon: '🎤', category: 'voice' },
  { id: 'kb-search', label: 'Wissensbasis durchsuchen', description: 'In der Claude-DB nach Einträgen suchen', icon: '📚', category: 'tools', text: 'Durchsuche die Wissensbasis nach relevanten Einträgen zum aktuellen Projekt' },
  { id: 'memory', label: 'Gedächtnis anzeigen', description: 'Was sich Claude gemerkt hat', icon: '🧠', category: 'tools', text: '/memory' },
  { id: 'monitor', label: 'System-Monitor', description: 'Performance und API-Metriken anzeigen', icon: '📊', category: 'tools' }
];

/** Entries matching the query, grouped under their headings in category order. */
export function filterQuickActions(query: string, list: QuickAction[] = QUICK_ACTIONS): { heading: string; items: QuickAction[] }[] {
  const q = query.trim().toLowerCase();
  const match = (a: QuickAction) =>
    q === '' ||
    a.label.toLowerCase().includes(q) ||
    (a.description ?? '').toLowerCase().includes(q) ||
    (a.category ?? '').includes(q) ||
    (a.letter ?? '').toLowerCase() === q;
  return QUICK_ACTION_CATEGORIES.map(([id, heading]) => ({
    heading,
    items: list.filter((a) => a.category === id && match(a))
  })).filter((g) => g.items.length > 0);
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
