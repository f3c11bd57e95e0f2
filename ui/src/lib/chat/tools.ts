// Tool cards: the kind, icon and subtitle of a tool call.

export type ToolKind = 'mcp' | 'edit' | 'read' | 'bash' | 'search' | 'web' | 'task' | 'todo' | 'generic';

export interface ToolKindInfo {
  kind: ToolKind;
  icon: string;
  collapseWhenDone: boolean;
}

const KINDS: Record<string, ToolKindInfo> = {
  edit: { kind: 'edit', icon: '✏️', collapseWhenDone: false },
  write: { kind: 'edit', icon: '✏️', collapseWhenDone: false },
  multiedit: { kind: 'edit', icon: '✏️', collapseWhenDone: false },
  notebookedit: { kind: 'edit', icon: '✏️', collapseWhenDone: false },
  read: { kind: 'read', icon: '📖', collapseWhenDone: true },
  notebookread: { kind: 'read', icon: '📖', collapseWhenDone: true },
  bash: { kind: 'bash', icon: '🖥️', collapseWhenDone: true },
  bashoutput: { kind: 'bash', icon: '🖥️', collapseWhenDone: true },
  killshell: { kind: 'bash', icon: '🖥️', collapseWhenDone: true },
  grep: { kind: 'search', icon: '🔍', collapseWhenDone: true },
  glob: { kind: 'search', icon: '📁', collapseWhenDone: true },
  webfetch: { kind: 'web', icon: '🌐', collapseWhenDone: true },
  websearch: { kind: 'web', icon: '🔎', collapseWhenDone: true },
  task: { kind: 'task', icon: '👥', collapseWhenDone: false },
  todowrite: { kind: 'todo', icon: '📋', collapseWhenDone: true }
};

export function toolKind(tool: string): ToolKindInfo {
  const name = (tool ?? '').toLowerCase();
  if (name.startsWith('mcp__')) return { kind: 'mcp', icon: '🛠️', collapseWhenDone: true };
  return Object.prototype.hasOwnProperty.call(KINDS, name) ? KINDS[name] : { kind: 'generic', icon: '⚙️', collapseWhenDone: true };
}

type Input = Record<string, unknown>;

export function inputObject(input: unknown): Input {
  return input && typeof input === 'object' && !Array.isArray(input) ? (input as Input) : {};
}

const str = (v: unknown): string | undefined => (typeof v === 'string' && v !== '' ? v : undefined);

function lastTwo(path: string): string {
  return path.split('/').filter((s, i, all) => s !== '' || i === all.length - 1).slice(-2).join('/');
}

export function toolSubtitle(tool: string, raw: unknown): string {
  const input = inputObject(raw);
  const name = (tool ?? '').toLowerCase();
  const { kind } = toolKind(tool);
  const path = str(input.file_path) ?? str(input.path) ?? str(input.notebook_path);
  if (path && kind !== 'search') {
    let s = lastTwo(path);
    if (kind === 'read' && typeof input.offset === 'number' && typeof input.limit === 'number') {
      s += `:${input.offset}-${input.offset + input.limit - 1}`;
    }
    return s;
  }
  switch (kind) {
    case 'bash': {
      const cmd = str(input.command) ?? str(input.bash_id) ?? '';
      return cmd.length > 60 ? `${cmd.slice(0, 57)}…` : cmd;
    }
    case 'search':
      if (name === 'grep') {
        const where = str(input.path) ?? str(input.glob);
        return `"${str(input.pattern) ?? ''}"${where ? ` in ${where}` : ''}`;
      }
      return str(input.pattern) ?? '';
    case 'web':
      return (name === 'webfetch' ? str(input.url) : str(input.query)) ?? '';
    case 'task':
      return str(input.description) ?? str(input.subagent_type) ?? '';
    case 'todo': {
      const todos = Array.isArray(input.todos) ? input.todos : [];
      const done = todos.filter((t) => inputObject(t).status === 'completed').length;
      return `${done}/${todos.length} erledigt`;
    }
    default:
      return path ? lastTwo(path) : '';
  }
}

/** First n lines and how many follow. */
export function headLines(text: string, n: number): { lines: string[]; more: number } {
  const all = text.split('\n');
  return { lines: all.slice(0, n), more: Math.max(0, all.length - n) };
}

/** Last n lines and how many came before. */
export function tailLines(text: string, n: number): { lines: string[]; hidden: number } {
  const all = text.split('\n');
  return { lines: all.slice(-n), hidden: Math.max(0, all.length - n) };
}
