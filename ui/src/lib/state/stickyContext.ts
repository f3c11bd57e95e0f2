// What the context view sends and shows for a sticky context row.

export type EntryType = 'user_info' | 'rule' | 'cred' | 'project';

export interface StickyForm {
  type: EntryType;
  key: string;
  value: string;
  priority: number;
}

export interface StickyRow {
  key: string;
  value: string;
  priority: number;
}

export const ENTRY_TYPES: { id: EntryType; label: string; icon: string }[] = [
  { id: 'user_info', label: 'User-Info', icon: '👤' },
  { id: 'rule', label: 'Kritische Regel', icon: '⚠️' },
  { id: 'cred', label: 'Zugang (Credential)', icon: '🔑' },
  { id: 'project', label: 'Projekt-Info', icon: '📁' }
];

export const PRIORITIES: { value: number; label: string }[] = [
  { value: 1, label: 'Kritisch (immer zuerst)' },
  { value: 2, label: 'Hoch' },
  { value: 3, label: 'Normal' },
  { value: 4, label: 'Niedrig' }
];

export const emptyForm = (): StickyForm => ({ type: 'rule', key: '', value: '', priority: 2 });

/** The key and value stored for a dialog entry. Neither is trimmed. */
export function stickyEntry(form: StickyForm, now: number = Date.now()): StickyRow {
  const { key, value, priority } = form;
  switch (form.type) {
    case 'user_info':
      return { key: 'user_info', value, priority };
    case 'cred':
      return {
        key: `cred:${key || 'default'}`,
        value: JSON.stringify({ name: key || 'Unbenannt', host: value, db_or_path: null, inject_pattern: null }),
        priority
      };
    case 'project':
      return {
        key: `project:${key || 'current'}`,
        value: JSON.stringify({ id: key || 'default', name: value, current_phase: null, working_dir: null }),
        priority
      };
    default:
      return { key: `rule:${key || String(now)}`, value, priority };
  }
}

const PREFIXES: [string, string][] = [
  ['rule:', '⚠️'],
  ['cred:', '🔑'],
  ['project:', '📁']
];

export function rowIcon(key: string): string {
  if (key === 'user_info') return '👤';
  return PREFIXES.find(([p]) => key.startsWith(p))?.[1] ?? '📌';
}

export function rowLabel(key: string): string {
  if (key === 'user_info') return 'User-Info';
  const prefix = PREFIXES.find(([p]) => key.startsWith(p))?.[0];
  return prefix ? key.slice(prefix.length) : key;
}

function parsed(value: string): Record<string, unknown> | null {
  try {
    const v = JSON.parse(value);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== '';

export function rowValue(key: string, value: string): string {
  const obj = key.startsWith('cred:') || key.startsWith('project:') ? parsed(value) : null;
  if (obj && key.startsWith('cred:')) {
    return `${obj.host ?? ''}${nonEmpty(obj.db_or_path) ? ` / ${obj.db_or_path}` : ''}`;
  }
  if (obj) return `${obj.name ?? ''}${nonEmpty(obj.current_phase) ? ` (${obj.current_phase})` : ''}`;
  return value.length > 100 ? `${value.slice(0, 100)}...` : value;
}

export function tokenEstimate(text: string): number {
  return Math.ceil(text.length / 4);
}
