// The agents of the running work: main and sub-agents with their tool calls,
// the tree and counts the agent view shows, and the agent's model, mode and
// approval mode.
import { derived, type Readable } from 'svelte/store';
import type { AgentStopped, ModeChanged, SubagentStarted } from '$lib/host/events';
import { uuid } from '$lib/util';
import { Field } from './field.svelte';

export interface ToolCall {
  id: string;
  agentId: string;
  tool: string;
  args: unknown;
  status: 'running' | 'completed' | 'failed';
  startedAt: Date;
  completedAt?: Date;
  result?: string;
}

export interface Agent {
  id: string;
  type: string;
  status: string;
  task: string;
  startedAt: Date;
  toolCalls: ToolCall[];
  parentAgentId?: string;
  depth: number;
  model?: string;
}

export interface AgentNode {
  agent: Agent;
  children: AgentNode[];
}

export interface AgentCount {
  total: number;
  active: number;
  waiting: number;
  idle: number;
  mainAgents: number;
  subAgents: number;
}

const recentOf = (calls: ToolCall[]): ToolCall[] => calls.slice(-50).reverse();

const countOf = (list: Agent[]): AgentCount => ({
  total: list.length,
  active: list.filter((a) => a.status === 'active').length,
  waiting: list.filter((a) => a.status === 'waiting').length,
  idle: list.filter((a) => a.status === 'idle').length,
  mainAgents: list.filter((a) => !a.parentAgentId).length,
  subAgents: list.filter((a) => !!a.parentAgentId).length
});

function treeOf(list: Agent[]): AgentNode[] {
  const node = (agent: Agent): AgentNode => ({
    agent,
    children: list.filter((c) => c.parentAgentId === agent.id).map(node)
  });
  return list.filter((a) => !a.parentAgentId).map(node);
}

class AgentsState {
  readonly fields = {
    list: new Field<Agent[]>([]),
    toolCalls: new Field<ToolCall[]>([]),
    selectedAgentId: new Field<string | null>(null),
    model: new Field(''),
    mode: new Field('solo'),
    permissionMode: new Field('default')
  };
  get list() { return this.fields.list.value; }
  set list(v) { this.fields.list.value = v; }
  get toolCalls() { return this.fields.toolCalls.value; }
  set toolCalls(v) { this.fields.toolCalls.value = v; }
  get selectedAgentId() { return this.fields.selectedAgentId.value; }
  set selectedAgentId(v) { this.fields.selectedAgentId.value = v; }
  /** The agent's model. */
  get model() { return this.fields.model.value; }
  set model(v) { this.fields.model.value = v; }
  /** The agent mode (AGENT_MODES). */
  get mode() { return this.fields.mode.value; }
  set mode(v) { this.fields.mode.value = v; }
  /** The approval mode for file changes. */
  get permissionMode() { return this.fields.permissionMode.value; }
  set permissionMode(v) { this.fields.permissionMode.value = v; }

  readonly recentToolCalls = $derived(recentOf(this.toolCalls));
  readonly count = $derived(countOf(this.list));
  readonly tree = $derived(treeOf(this.list));

  firstActive(): Agent | undefined {
    return this.list.find((a) => a.status === 'active');
  }

  setStatus(id: string | undefined, status: string): void {
    this.list = this.list.map((a) => (a.id === id ? { ...a, status } : a));
  }

  stopAll(): void {
    this.list = this.list.map((a) => (a.status === 'stopped' ? a : { ...a, status: 'stopped' }));
  }

  /** Adds an agent; the stopped ones of all but the newest KEPT_STOPPED_TURNS top-level agents leave the list. */
  add(agent: Agent): void {
    this.list = withoutOldStopped([...this.list, agent]);
  }
}

/** How many top-level agents (one per turn) the agent views keep once they have stopped, with their sub-agents. */
export const KEPT_STOPPED_TURNS = 20;

// Each turn adds its agent with the tool calls and their output; over a long
// day of turns the list would only grow.
function withoutOldStopped(list: Agent[]): Agent[] {
  const tops = list.filter((a) => !a.parentAgentId);
  if (tops.length <= KEPT_STOPPED_TURNS) return list;
  const old = new Set(tops.slice(0, tops.length - KEPT_STOPPED_TURNS).map((a) => a.id));
  const byId = new Map(list.map((a) => [a.id, a]));
  const rootOf = (a: Agent): string => {
    let at = a;
    for (let hops = 0; at.parentAgentId && byId.has(at.parentAgentId) && hops < list.length; hops++)
      at = byId.get(at.parentAgentId)!;
    return at.id;
  };
  const next = list.filter((a) => a.status !== 'stopped' || !old.has(rootOf(a)));
  return next.length === list.length ? list : next;
}

export const agentsState = new AgentsState();

// The fields as stores, for views that read `$store`.
export const agents = agentsState.fields.list;
export const toolCalls = agentsState.fields.toolCalls;
export const selectedAgentId = agentsState.fields.selectedAgentId;
export const currentModel = agentsState.fields.model;
export const agentMode = agentsState.fields.mode;
export const permissionMode = agentsState.fields.permissionMode;
export const recentToolCalls: Readable<ToolCall[]> = derived(toolCalls, recentOf);
export const agentCount: Readable<AgentCount> = derived(agents, countOf);
export const agentTree: Readable<AgentNode[]> = derived(agents, treeOf);

// ---------------------------------------------------------------- agent types

const AGENT_TYPES: Record<string, string> = {
  main: 'main',
  'Main Agent': 'main',
  Main: 'main',
  explore: 'explore',
  Explore: 'explore',
  'general-purpose': 'explore',
  plan: 'plan',
  Plan: 'plan',
  bash: 'bash',
  Bash: 'bash',
  code: 'code',
  Code: 'code',
  implement: 'code',
  test: 'test',
  Test: 'test',
  review: 'review',
  Review: 'review'
};

export function normalizeAgentType(type: string | null | undefined): string {
  return (type != null && Object.prototype.hasOwnProperty.call(AGENT_TYPES, type) && AGENT_TYPES[type]) || 'explore';
}

// ---------------------------------------------------------------- host events

/** A sub-agent started under its parent (the bridge's own announcement). */
export function addSubagent(p: SubagentStarted | null): void {
  const parent = agentsState.list.find((a) => a.id === p?.parentAgentId);
  const agent: Agent = {
    id: p?.id ?? uuid(),
    type: p?.type ? normalizeAgentType(p.type) : 'explore',
    status: 'active',
    task: p?.task || 'Subagent-Aufgabe',
    startedAt: new Date(),
    toolCalls: [],
    parentAgentId: p?.parentAgentId ?? undefined,
    depth: parent ? parent.depth + 1 : 0,
    model: p?.model ?? undefined
  };
  // The bridge announces a sub-agent twice: first under the host's agent-started,
  // then with its parent here. One agent, one entry: this one takes its place.
  const list = agentsState.list;
  agentsState.list = list.some((a) => a.id === agent.id)
    ? list.map((a) => (a.id === agent.id ? agent : a))
    : [...list, agent];
}

export function onSubagentStopped(p: AgentStopped | null): void {
  agentsState.setStatus(p?.id, 'stopped');
}

export function onModeChanged(p: ModeChanged | null): void {
  if (typeof p?.mode === 'string') agentsState.mode = p.mode;
}
