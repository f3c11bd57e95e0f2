// The agent list, its tree and counts, and the agent types.
import { describe, expect, it } from 'vitest';
import { freshPage, wiredPage, get, type Stores } from '../../../test/page';
import type { MockHost } from '../../../test/mockHost.js';

let host: MockHost;
let s: Stores;
const boot = wiredPage((page) => ({ host, stores: s } = page));

describe('agents', () => {
  it('keeps the stopped agents of the newest turns only, with their sub-agents; one still running stays', async () => {
    await boot();
    host.emit('agent-started', { id: 'läuft', type: 'Main' });
    for (let t = 0; t < 25; t++) {
      host.emit('agent-started', { id: `t${t}`, type: 'Main' });
      host.emit('subagent-started', { id: `t${t}-sub`, parentAgentId: `t${t}` });
      host.emit('subagent-stopped', { id: `t${t}-sub`, success: true });
      host.emit('agent-stopped', { id: `t${t}` });
    }
    const ids = get(s.agents).map((a) => a.id);
    expect(ids[0]).toBe('läuft');
    expect(ids.slice(1, 3)).toEqual(['t5', 't5-sub']);
    expect(ids).toHaveLength(1 + 2 * 20);
  });

  it('a sub-agent announced by agent-started and then subagent-started is one entry under its parent', async () => {
    await boot();
    host.emit('agent-started', { id: 'a', type: 'Main' });
    host.emit('agent-started', { id: 'task-1', type: 'Explore', task: 'Suchen' });
    host.emit('subagent-started', { id: 'task-1', parentAgentId: 'a', type: 'Explore', task: 'Suchen' });
    expect(get(s.agents).map((a) => [a.id, a.parentAgentId, a.depth])).toEqual([
      ['a', undefined, 0],
      ['task-1', 'a', 1]
    ]);
    expect(get(s.agentTree)[0].children.map((n) => n.agent.id)).toEqual(['task-1']);
    expect(get(s.agentCount)).toMatchObject({ total: 2, mainAgents: 1, subAgents: 1 });
  });

  it('builds the tree and the counts; an orphan sub-agent has depth 0 and no place in the tree', async () => {
    await boot();
    host.emit('agent-started', { id: 'a', type: 'Plan', task: 'Planen' });
    host.emit('subagent-started', { id: 'b', parentAgentId: 'a', depth: 7 });
    host.emit('subagent-started', { id: 'c', parentAgentId: 'b', type: 'implement' });
    host.emit('subagent-started', { id: 'o', parentAgentId: 'nobody' });
    host.emit('subagent-stopped', { id: 'c', success: true });
    expect(get(s.processingPhase)).toBe('subagent');
    const list = get(s.agents);
    expect(list.map((a) => [a.id, a.type, a.task, a.depth, a.status])).toEqual([
      ['a', 'plan', 'Planen', 0, 'active'],
      ['b', 'explore', 'Subagent-Aufgabe', 1, 'active'],
      ['c', 'code', 'Subagent-Aufgabe', 2, 'stopped'],
      ['o', 'explore', 'Subagent-Aufgabe', 0, 'active']
    ]);
    const tree = get(s.agentTree);
    expect(tree.map((n) => n.agent.id)).toEqual(['a']);
    expect(tree[0].children[0].children[0].agent.id).toBe('c');
    expect(get(s.agentCount)).toEqual({ total: 4, active: 3, waiting: 0, idle: 0, mainAgents: 1, subAgents: 3 });
  });

  it.each([
    ['main', 'main'], ['Main Agent', 'main'], ['Main', 'main'], ['Explore', 'explore'], ['general-purpose', 'explore'],
    ['Plan', 'plan'], ['Bash', 'bash'], ['Code', 'code'], ['implement', 'code'], ['Test', 'test'], ['Review', 'review'],
    ['MAIN', 'explore'], ['toString', 'explore']
  ])('normalizeAgentType(%j) → %s', async (type, expected) => {
    const { stores } = await freshPage();
    expect(stores.normalizeAgentType(type)).toBe(expected);
  });
});
