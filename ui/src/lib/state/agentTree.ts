// Tables and rules of the activity feed and the agent tree.
import type { Agent, AgentNode } from '$lib/state/agents.svelte';

export const TOOL_ICONS: Record<string, string> = {
  Read: '📖',
  Write: '✏️',
  Edit: '✏️',
  Bash: '🖥️',
  Grep: '🔍',
  Glob: '📂',
  Task: '🤖',
  WebFetch: '🌐',
  WebSearch: '🔎'
};

export const AGENT_TYPES: Record<string, { label: string; icon: string }> = {
  main: { label: 'Main Agent', icon: '🤖' },
  explore: { label: 'Explore', icon: '🔍' },
  plan: { label: 'Plan', icon: '📋' },
  bash: { label: 'Bash', icon: '💻' },
  code: { label: 'Code', icon: '✏️' },
  test: { label: 'Test', icon: '🧪' },
  review: { label: 'Review', icon: '👀' }
};

const has = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);

export const toolIcon = (tool: string): string => (has(TOOL_ICONS, tool) ? TOOL_ICONS[tool] : '🔧');
export const agentType = (type: string) => (has(AGENT_TYPES, type) ? AGENT_TYPES[type] : { label: type, icon: '🤖' });

/** The agent column of the feed: the agent's type with a capital, "Main" when unknown. */
export function agentColumn(agentId: string, agents: Agent[]): string {
  const agent = agents.find((a) => a.id === agentId);
  if (!agent) return 'Main';
  return agent.type.charAt(0).toUpperCase() + agent.type.slice(1);
}

/** A short text for a tool call's arguments. */
export function argSummary(args: unknown): string {
  if (!args || typeof args !== 'object' || Array.isArray(args)) return '';
  const a = args as Record<string, unknown>;
  if ('file_path' in a) {
    const p = String(a.file_path ?? '');
    return p.slice(p.lastIndexOf('/') + 1);
  }
  if ('pattern' in a) return `"${String(a.pattern ?? '')}"`;
  if ('command' in a) {
    const c = String(a.command ?? '');
    return c.length > 30 ? `${c.slice(0, 30)}...` : c;
  }
  if ('url' in a) return String(a.url ?? '');
  return '';
}

/** With the filter on, a node stays when it is active or keeps a child; otherwise the tree as it is. */
export function filteredTree(tree: AgentNode[], onlyActive: boolean): AgentNode[] {
  if (!onlyActive) return tree;
  const keep = (nodes: AgentNode[]): AgentNode[] =>
    nodes.flatMap((n) => {
      const children = keep(n.children);
      return n.agent.status === 'active' || children.length > 0 ? [{ agent: n.agent, children }] : [];
    });
  return keep(tree);
}

/** "42s" below a minute, "1:05" from one on. */
export function runningTime(startedAt: Date, now: number = Date.now()): string {
  const s = Math.max(0, Math.floor((now - startedAt.getTime()) / 1000));
  if (s < 60) return `${s}s`;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** "seit 14:44": when an agent started, as a time of day (a bare "(14:44)" reads as a duration). */
export function startedSince(d: Date): string {
  return `seit ${d.toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit' })}`;
}

export function germanTime(d: Date): string {
  return d.toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

export const FILTER_KEY = 'agentFilter_onlyActive';
