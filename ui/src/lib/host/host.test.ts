import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { askAhead, emit, emitTo, endAhead, invoke, listen, windowLabel } from '.';

// A stand-in for the program's side of the message handler: answers commands
// like the shell does (resolve with the answer, as JSON text when the call
// asks so; reject with an Error).
type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[];
let asText: boolean[];
let answer: (call: Call) => unknown;

function installHost() {
  calls = [];
  asText = [];
  let nextId = 1;
  answer = (call) => {
    if (call.cmd === 'plugin:event|listen') return nextId++;
    if (call.cmd === 'plugin:dialog|save') throw new Error(`Command ${call.cmd} not allowed by ACL`);
    if (call.cmd === 'get_current_version') return '20260502-2250';
    if (call.cmd.startsWith('plugin:event|')) return null;
    throw new Error(`Command ${call.cmd} not found`);
  };
  window.webkit = {
    messageHandlers: {
      tallowick: {
        postMessage: vi.fn(async (m: Call & { text?: boolean }) => {
          calls.push({ cmd: m.cmd, args: m.args });
          asText.push(m.text === true);
          const a = answer(m);
          return m.text === true ? JSON.stringify(a ?? null) : a;
        })
      }
    }
  };
}

// What the shell evaluates in every web view for a host event.
function hostEvent(name: string, payload: unknown) {
  window.__tw_event && window.__tw_event(name, payload);
}

beforeEach(installHost);
afterEach(() => {
  delete window.webkit;
  delete window.__TW_WINDOW_LABEL__;
});

describe('askAhead', () => {
  afterEach(endAhead);

  it('asks once: the first call with the same command and arguments takes the answer, later ones ask again', async () => {
    const early = askAhead('get_current_version', { a: 1, b: 'x' });
    expect(askAhead('get_current_version', { a: 1, b: 'x' })).toBe(early);
    expect(calls).toHaveLength(1);
    // Other arguments, or the same ones in another order, are another question.
    await invoke('get_current_version', { a: 2, b: 'x' });
    await invoke('get_current_version', { b: 'x', a: 1 });
    expect(calls).toHaveLength(3);
    await expect(invoke('get_current_version', { a: 1, b: 'x' })).resolves.toBe('20260502-2250');
    expect(calls).toHaveLength(3);
    await invoke('get_current_version', { a: 1, b: 'x' });
    expect(calls).toHaveLength(4);
  });

  it('hands a refusal to the call that takes it, and drops what nobody took at the end', async () => {
    const refused = askAhead('nicht_da');
    await expect(invoke('nicht_da')).rejects.toBe('Command nicht_da not found');
    void refused;
    askAhead('get_current_version');
    endAhead();
    await invoke('get_current_version');
    expect(calls.map((c) => c.cmd)).toEqual(['nicht_da', 'get_current_version', 'get_current_version']);
  });
});

describe('invoke', () => {
  it('sends the command and its arguments and resolves with the answer', async () => {
    await expect(invoke('get_current_version')).resolves.toBe('20260502-2250');
    await invoke('get_current_version', { a: 1 });
    expect(calls).toEqual([
      { cmd: 'get_current_version', args: {} },
      { cmd: 'get_current_version', args: { a: 1 } }
    ]);
  });

  it('takes every answer as JSON text: objects, lists, texts, numbers and null come back as they were', async () => {
    const cases: unknown[] = [{ id: 'm1', parts: [{ type: 'text', content: 'ä "x" \\n' }] }, [1, 2], '{"kein":"Objekt"}', 0, null];
    for (const value of cases) {
      answer = () => value;
      await expect(invoke('load_messages')).resolves.toEqual(value);
    }
    expect(asText.every(Boolean)).toBe(true);
  });

  it.each([
    ['an Error', () => { throw new Error('Command no_such_cmd not found'); }],
    ['a string', () => { throw 'Command no_such_cmd not found'; }],
    ['an object with a message', () => { throw { message: 'Command no_such_cmd not found' }; }]
  ])('rejects with the plain text when the host rejects with %s', async (_, fail) => {
    answer = fail;
    const err = await invoke('no_such_cmd', {}).catch((e) => e);
    expect(err).toBe('Command no_such_cmd not found');
  });

  it('fetches a large answer from the address the host gives instead, and says so when it cannot', async () => {
    const value = { id: 'm1', content: 'ä'.repeat(10) };
    const bodies = new Map([['tallowick://localhost/.answer/t1', JSON.stringify(value)]]);
    const fetched: string[] = [];
    vi.stubGlobal('fetch', async (address: string) => {
      fetched.push(address);
      const body = bodies.get(address);
      bodies.delete(address);
      return new Response(body ?? 'Antwort nicht (mehr) abrufbar', { status: body ? 200 : 404 });
    });
    try {
      window.webkit!.messageHandlers!.tallowick!.postMessage = vi.fn(async (m) => {
        expect(m).toMatchObject({ text: true, fetch: true });
        return '@tallowick://localhost/.answer/t1';
      });
      await expect(invoke('load_messages')).resolves.toEqual(value);
      // The address serves once.
      const err = await invoke('load_messages').catch((e) => e);
      expect(err).toBe('Antwort des Programms nicht abrufbar: Antwort nicht (mehr) abrufbar');
      expect(fetched).toEqual(['tallowick://localhost/.answer/t1', 'tallowick://localhost/.answer/t1']);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('rejects with a German text outside the program', async () => {
    delete window.webkit;
    const err = await invoke('get_current_version').catch((e) => e);
    expect(typeof err).toBe('string');
    expect(err).toMatch(/Keine Verbindung zum Programm/);
  });
});

describe('listen', () => {
  it('registers with the host, delivers events by name and unlistens once', async () => {
    const got: unknown[] = [];
    const unlisten = await listen('claude-text', (e) => got.push(e));
    expect(calls[0]).toEqual({ cmd: 'plugin:event|listen', args: { event: 'claude-text' } });

    hostEvent('claude-text', { n: 1 });
    hostEvent('other-event', { n: 2 });
    expect(got).toEqual([{ event: 'claude-text', payload: { n: 1 } }]);

    await unlisten();
    expect(calls[1]).toEqual({ cmd: 'plugin:event|unlisten', args: { event: 'claude-text', eventId: 1 } });
    hostEvent('claude-text', { n: 3 });
    expect(got).toHaveLength(1);
    await unlisten();
    expect(calls).toHaveLength(2);
  });

  it('keeps each listener of the same event separate', async () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    const offA = await listen('hook-fired', (e) => a.push(e.payload));
    const offB = await listen('hook-fired', (e) => b.push(e.payload));
    hostEvent('hook-fired', 1);
    await offA();
    expect(calls.at(-1)?.args).toEqual({ event: 'hook-fired', eventId: 1 });
    hostEvent('hook-fired', 2);
    expect(a).toEqual([1]);
    expect(b).toEqual([1, 2]);
    await offB();
  });

  it('a failing callback does not stop the others', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const got: unknown[] = [];
    const off1 = await listen('update-preparing', () => {
      throw new Error('kaputt');
    });
    const off2 = await listen('update-preparing', (e) => got.push(e.payload));
    hostEvent('update-preparing', 'ok');
    expect(got).toEqual(['ok']);
    expect(err).toHaveBeenCalled();
    await off1();
    await off2();
    err.mockRestore();
  });

  it('registers nothing when the host refuses', async () => {
    answer = (c) => {
      throw new Error(`Command ${c.cmd} not allowed by ACL`);
    };
    const cb = vi.fn();
    await expect(listen('claude-text', cb)).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    hostEvent('claude-text', {});
    expect(cb).not.toHaveBeenCalled();
  });
});

describe('emit', () => {
  it('sends page events through the event facility', async () => {
    await emit('session-created', { id: 's1' });
    await emit('session-sync');
    await emitTo('presentation', 'presentation-slide', { n: 1 });
    expect(calls).toEqual([
      { cmd: 'plugin:event|emit', args: { event: 'session-created', payload: { id: 's1' } } },
      { cmd: 'plugin:event|emit', args: { event: 'session-sync', payload: null } },
      { cmd: 'plugin:event|emit_to', args: { target: 'presentation', event: 'presentation-slide', payload: { n: 1 } } }
    ]);
  });

  it('passes a refusal on as text', async () => {
    await expect(invoke('plugin:dialog|save', {})).rejects.toBe('Command plugin:dialog|save not allowed by ACL');
  });
});

it('knows the window label the shell set', () => {
  expect(windowLabel()).toBe('main');
  window.__TW_WINDOW_LABEL__ = 'chat-detached';
  expect(windowLabel()).toBe('chat-detached');
});
