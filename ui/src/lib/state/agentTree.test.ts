import { describe, expect, it } from 'vitest';
import type { Agent, AgentNode } from '$lib/state/agents.svelte';
import { agentColumn, argSummary, filteredTree, runningTime, startedSince, toolIcon } from './agentTree';

const agent = (id: string, status: string, parentAgentId?: string, type = 'explore'): Agent => ({
  id,
  type,
  status,
  task: id,
  startedAt: new Date(0),
  toolCalls: [],
  parentAgentId,
  depth: parentAgentId ? 1 : 0
});
const node = (a: Agent, children: AgentNode[] = []): AgentNode => ({ agent: a, children });
const ids = (tree: AgentNode[]): unknown => tree.map((n) => [n.agent.id, ids(n.children)]);

describe('activity feed and agent tree rules', () => {
  it.each([
    [{ command: 'x'.repeat(31) }, `${'x'.repeat(30)}...`],
    [{ command: 'y'.repeat(30) }, 'y'.repeat(30)],
    [{ file_path: '/a/b/datei.ts', command: 'ignored' }, 'datei.ts'],
    [{ pattern: 'TODO', url: 'u' }, '"TODO"'],
    [{ url: 'https://example.org' }, 'https://example.org'],
    [{ other: 1 }, ''],
    [null, '']
  ])('argSummary %j → %s', (args, text) => expect(argSummary(args)).toBe(text));

  it('names the agent of a call, "Main" when unknown, and picks tool icons', () => {
    const list = [agent('a', 'active', undefined, 'explore')];
    expect(agentColumn('a', list)).toBe('Explore');
    expect(agentColumn('zzz', list)).toBe('Main');
    expect([toolIcon('Bash'), toolIcon('Read'), toolIcon('Unbekannt')]).toEqual(['🖥️', '📖', '🔧']);
  });

  it('keeps active nodes and the ancestors of active nodes only while filtering', () => {
    const tree = [
      node(agent('m1', 'stopped', undefined, 'main'), [node(agent('s1', 'active', 'm1')), node(agent('s2', 'stopped', 'm1'))]),
      node(agent('m2', 'stopped', undefined, 'main'), [node(agent('s3', 'stopped', 'm2'))]),
      node(agent('m3', 'active', undefined, 'main'))
    ];
    expect(ids(filteredTree(tree, true))).toEqual([['m1', [['s1', []]]], ['m3', []]]);
    expect(filteredTree(tree, false)).toBe(tree);
    expect(filteredTree([], true)).toEqual([]);
  });

  it.each([
    [42_000, '42s'],
    [65_000, '1:05'],
    [600_000, '10:00'],
    [-5, '0s']
  ])('running time after %d ms → %s', (ms, text) => expect(runningTime(new Date(1000), 1000 + ms)).toBe(text));

  it.each([
    [new Date(2026, 0, 1, 14, 44, 59), 'seit 14:44'],
    [new Date(2026, 0, 1, 9, 5), 'seit 09:05'],
    [new Date(2026, 0, 1, 0, 0), 'seit 00:00']
  ])('started %s → %s', (d, text) => expect(startedSince(d)).toBe(text));
});
