import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { installMockHost, type MockHost, type ScriptEntry } from '../../../test/mockHost.js';
import type { PermissionRequest } from '$lib/host/events';
import PermissionCard from './PermissionCard.svelte';

let host: MockHost;

function request(over: Partial<PermissionRequest> = {}): PermissionRequest {
  return {
    sessionId: 'sess-1',
    requestId: 'req-3',
    toolId: 'toolu_1',
    tool: 'Bash',
    input: { command: 'npm install left-pad', description: 'Paket holen' },
    command: 'npm install left-pad',
    path: null,
    risk: 'moderate',
    reason: 'Modus „Nachfragen“: Befehle mit Risiko moderat brauchen deine Freigabe.',
    suggestedPattern: 'npm install *',
    contentBefore: null,
    agentId: null,
    createdAt: 1000,
    ...over
  };
}

function mount(over: Partial<PermissionRequest> = {}, props: { newest?: boolean } = {}, script: Record<string, ScriptEntry> = {}) {
  host = installMockHost(window, { script });
  const view = render(PermissionCard, { request: request(over), ...props });
  const card = view.container.querySelector('.permission-card') as HTMLElement;
  return { ...view, card };
}

const answers = () => host.calls.filter((c) => c.cmd === 'answer_permission').map((c) => c.args);
const q = <T extends Element = HTMLElement>(card: HTMLElement, sel: string) => card.querySelector(sel) as T;

beforeEach(() => {
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  document.body.innerHTML = '';
});

describe('what the card shows', () => {
  it('a command: tool, command, risk in words and colour, the reason, the four answers', () => {
    const { card } = mount();
    expect(card.dataset.toolId).toBe('toolu_1');
    expect(card.classList.contains('risk-moderate')).toBe(true);
    expect(q(card, '.perm-tool').textContent).toBe('Bash');
    expect(q(card, '.perm-command').textContent).toBe('$ npm install left-pad');
    expect(q(card, '.perm-risk').textContent).toBe('Risiko: mittel');
    expect(within(card).getByText('Modus „Nachfragen“: Befehle mit Risiko moderat brauchen deine Freigabe.')).toBeTruthy();
    expect(q(card, '.perm-agent')).toBeNull();
    expect(['.perm-once', '.perm-session', '.perm-always', '.perm-deny'].map((c) => q(card, c).textContent?.trim())).toEqual([
      'Einmal erlauben',
      'Für diese Session erlauben',
      'Immer erlauben',
      'Ablehnen'
    ]);
  });

  it.each([
    ['safe', 'sicher'],
    ['critical', 'kritisch']
  ])('risk %s reads "%s"', (risk, word) => {
    const { card } = mount({ risk });
    expect(card.classList.contains(`risk-${risk}`)).toBe(true);
    expect(q(card, '.perm-risk').textContent).toBe(`Risiko: ${word}`);
  });

  const diffOf = (card: HTMLElement) =>
    [...card.querySelectorAll('.perm-diff')].map((d) =>
      [...d.querySelectorAll('.diff-line')].map((l) => `${l.querySelector('.mark')?.textContent}${l.querySelector('.text')?.textContent}`)
    );

  it.each([
    ['Edit', { file_path: '/p/a.ts', old_string: 'alt', new_string: 'neu' }, null, [['-alt', '+neu']]],
    [
      'MultiEdit',
      { file_path: '/p/a.ts', edits: [{ old_string: 'a', new_string: 'b' }, { old_string: 'c', new_string: 'd' }] },
      null,
      [['-a', '+b'], ['-c', '+d']]
    ],
    ['Write', { file_path: '/p/a.ts', content: 'eins\nzwei' }, 'eins', [['eins', '+zwei']]]
  ])('%s shows its path and diff', (tool, input, contentBefore, diffs) => {
    const { card } = mount({ tool, input, command: '/p/a.ts', path: '/p/a.ts', contentBefore, risk: 'moderate' });
    expect(q(card, '.perm-target').textContent).toBe('/p/a.ts');
    expect(diffOf(card)).toEqual(diffs);
  });

  it('a file without its text is shown against an empty one, said so; a sub-agent\'s call is marked; another tool shows its input', () => {
    let { card } = mount({ tool: 'Write', input: { file_path: '/p/n.ts', content: 'x' }, path: '/p/n.ts', agentId: 'agent-7' });
    // The project's diff counts an empty text as one empty line.
    expect(diffOf(card)).toEqual([['- ', '+x']]);
    expect(within(card).getByText(/Bisheriger Inhalt nicht verfügbar/)).toBeTruthy();
    expect(q(card, '.perm-agent').textContent).toBe('Sub-Agent');
    expect(q(card, '.perm-agent').title).toContain('agent-7');
    document.body.innerHTML = '';
    ({ card } = mount({ tool: 'WebFetch', input: { url: 'https://x.test', prompt: 'lies' }, command: 'https://x.test' }));
    expect(q(card, '.perm-target').textContent).toBe('https://x.test');
    expect(q(card, '.perm-input pre').textContent).toContain('"prompt": "lies"');
    expect(card.querySelectorAll('.perm-diff')).toHaveLength(0);
  });
});

describe('answers', () => {
  it('"Einmal erlauben" answers once, then every button waits for the host to close the request', async () => {
    const { card } = mount();
    await fireEvent.click(q(card, '.perm-once'));
    await waitFor(() => expect(answers()).toEqual([{ toolId: 'toolu_1', decision: 'once' }]));
    await waitFor(() => expect(q<HTMLButtonElement>(card, '.perm-once').disabled).toBe(true));
    await fireEvent.click(q(card, '.perm-once'));
    expect(answers()).toHaveLength(1);
  });

  it.each([
    ['.perm-session', 'session'],
    ['.perm-always', 'always']
  ])('%s shows the suggested pattern, saves it as edited', async (button, decision) => {
    const { card } = mount();
    await fireEvent.click(q(card, button));
    const field = q<HTMLInputElement>(card, '.perm-pattern');
    expect(field.value).toBe('npm install *');
    await waitFor(() => expect(document.activeElement).toBe(field));
    expect(answers()).toEqual([]);
    await fireEvent.input(field, { target: { value: ' npm install left-* ' } });
    await fireEvent.click(q(card, '.perm-save'));
    await waitFor(() => expect(answers()).toEqual([{ toolId: 'toolu_1', decision, pattern: 'npm install left-*' }]));
  });

  it('an empty pattern cannot be saved; "Zurück" leads back to the four answers', async () => {
    const { card } = mount();
    await fireEvent.click(q(card, '.perm-session'));
    await fireEvent.input(q(card, '.perm-pattern'), { target: { value: '  ' } });
    expect(q<HTMLButtonElement>(card, '.perm-save').disabled).toBe(true);
    await fireEvent.keyDown(q(card, '.perm-pattern'), { key: 'Enter' });
    await fireEvent.click(q(card, '.perm-back'));
    expect(q(card, '.perm-pattern')).toBeNull();
    expect(q(card, '.perm-once')).toBeTruthy();
    expect(answers()).toEqual([]);
  });

  it('"Ablehnen" offers the reason field; the reason goes as message, none without one', async () => {
    let { card } = mount();
    await fireEvent.click(q(card, '.perm-deny'));
    expect(answers()).toEqual([]);
    await fireEvent.input(q(card, '.perm-reason'), { target: { value: 'Bitte erst fragen ' } });
    await fireEvent.click(q(card, '.perm-deny-send'));
    await waitFor(() => expect(answers()).toEqual([{ toolId: 'toolu_1', decision: 'deny', message: 'Bitte erst fragen' }]));

    document.body.innerHTML = '';
    ({ card } = mount());
    await fireEvent.click(q(card, '.perm-deny'));
    await fireEvent.keyDown(q(card, '.perm-reason'), { key: 'Enter' });
    await waitFor(() => expect(answers()).toEqual([{ toolId: 'toolu_1', decision: 'deny' }]));
  });

  it("a failing answer shows the host's error on the card and the buttons work again", async () => {
    const { card } = mount({}, {}, { answer_permission: { $reject: 'Keine wartende Freigabe-Anfrage: toolu_1' } });
    await fireEvent.click(q(card, '.perm-once'));
    await waitFor(() => expect(q(card, '.perm-error')?.textContent).toBe('Keine wartende Freigabe-Anfrage: toolu_1'));
    expect(q<HTMLButtonElement>(card, '.perm-once').disabled).toBe(false);
    host.answer('answer_permission', null);
    await fireEvent.click(q(card, '.perm-always'));
    await fireEvent.keyDown(q(card, '.perm-pattern'), { key: 'Enter' });
    await waitFor(() => expect(q(card, '.perm-error')).toBeNull());
    expect(answers().at(-1)).toEqual({ toolId: 'toolu_1', decision: 'always', pattern: 'npm install *' });
  });
});

describe('keys', () => {
  it.each([
    ['Enter', { toolId: 'toolu_1', decision: 'once' }],
    ['Escape', { toolId: 'toolu_1', decision: 'deny' }]
  ])('%s on the focused card answers it', async (key, sent) => {
    const { card } = mount();
    card.focus();
    const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
    card.dispatchEvent(e);
    await waitFor(() => expect(answers()).toEqual([sent]));
    // The key is taken: the frame's Escape does not stop the turn as well.
    expect(e.defaultPrevented).toBe(true);
  });

  it('Enter on one of its buttons presses that button; keys with modifiers are left alone', async () => {
    const { card } = mount();
    await fireEvent.keyDown(q(card, '.perm-deny'), { key: 'Enter' });
    await fireEvent.keyDown(card, { key: 'Enter', ctrlKey: true });
    await fireEvent.keyDown(card, { key: 'Escape', shiftKey: true });
    expect(answers()).toEqual([]);
  });

  it('Escape in a field goes back instead of refusing; Enter in the pattern field saves', async () => {
    const { card } = mount();
    await fireEvent.click(q(card, '.perm-deny'));
    await fireEvent.keyDown(q(card, '.perm-reason'), { key: 'Escape' });
    expect(q(card, '.perm-reason')).toBeNull();
    await fireEvent.click(q(card, '.perm-session'));
    await fireEvent.keyDown(q(card, '.perm-pattern'), { key: 'Enter' });
    await waitFor(() => expect(answers()).toEqual([{ toolId: 'toolu_1', decision: 'session', pattern: 'npm install *' }]));
  });

  it('the newest card takes Enter and Escape from nowhere, never from a text field or another control', async () => {
    const { card } = mount({}, { newest: true });
    const composer = document.createElement('textarea');
    const other = document.createElement('button');
    document.body.append(composer, other);
    for (const target of [composer, other]) {
      for (const key of ['Enter', 'Escape']) await fireEvent.keyDown(target, { key });
    }
    expect(answers()).toEqual([]);
    // Nothing lies over the chat: a drawer open takes the keys away.
    const drawer = document.createElement('aside');
    drawer.className = 'drawer';
    document.body.append(drawer);
    await fireEvent.keyDown(document.body, { key: 'Enter' });
    expect(answers()).toEqual([]);
    drawer.remove();
    await fireEvent.keyDown(document.body, { key: 'Enter' });
    await waitFor(() => expect(answers()).toEqual([{ toolId: 'toolu_1', decision: 'once' }]));
    expect(card.isConnected).toBe(true);
  });

  it('an older card does not take keys from nowhere', async () => {
    mount({}, { newest: false });
    await fireEvent.keyDown(document.body, { key: 'Escape' });
    await fireEvent.keyDown(document.body, { key: 'Enter' });
    expect(answers()).toEqual([]);
  });
});
