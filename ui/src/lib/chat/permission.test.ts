import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import { permissionMode } from '$lib/state/agents.svelte';
import { loadPermissionMode, togglePermission } from './permission';

let host: MockHost;
const sets = () => host.calls.filter((c) => c.cmd === 'set_permission_mode').map((c) => c.args.mode);

beforeEach(() => {
  permissionMode.set('default');
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('approval mode', () => {
  it('switches default → edits → everything → default, passing each on', async () => {
    host = installMockHost(window);
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      togglePermission();
      seen.push(get(permissionMode));
    }
    expect(seen).toEqual(['acceptEdits', 'bypassPermissions', 'default']);
    await vi.waitFor(() => expect(sets()).toEqual(['acceptEdits', 'bypassPermissions', 'default']));
  });

  it.each([
    ['acceptEdits', 'acceptEdits', ['acceptEdits']],
    ['default', 'default', []],
    ['ask', 'bypassPermissions', []],
    [{ $reject: 'Bridge weg' }, 'bypassPermissions', []]
  ])('on start the program says %j: shown %s, set again %j', async (answer, shown, again) => {
    permissionMode.set('bypassPermissions');
    host = installMockHost(window, { script: { get_permission_mode: answer } });
    loadPermissionMode();
    await vi.waitFor(() => expect(host.calls.map((c) => c.cmd)).toContain('get_permission_mode'));
    await new Promise((r) => setTimeout(r, 0));
    expect(get(permissionMode)).toBe(shown);
    expect(sets()).toEqual(again);
  });
});
