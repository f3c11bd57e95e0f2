// The conversation mode against fake microphone, recorder, analyser and player.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import { messages } from '$lib/state/conversation.svelte';
import { conversationActive, conversationState, endConversation, lastError, startConversation } from './voice';

let level = 0;
let host: MockHost;
const players: { paused: boolean; src: string }[] = [];

class FakeRecorder {
  state = 'inactive';
  mimeType = 'audio/webm';
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  private timer: ReturnType<typeof setInterval> | undefined;
  static isTypeSupported = () => true;
  start(ms: number) {
    this.state = 'recording';
    this.timer = setInterval(() => this.ondataavailable?.({ data: new Blob([new Uint8Array(level > 0.05 ? 400 : 10)]) }), ms);
  }
  stop() {
    clearInterval(this.timer);
    this.state = 'inactive';
    this.onstop?.();
  }
}

class FakeAudioContext {
  createAnalyser() {
    return {
      fftSize: 2048,
      frequencyBinCount: 128,
      getFloatTimeDomainData: (buf: Float32Array) => buf.fill(level),
      getByteFrequencyData: (buf: Uint8Array) => buf.fill(Math.round(level * 255))
    };
  }
  createMediaStreamSource() {
    return { connect() {} };
  }
  close() {
    return Promise.resolve();
  }
}

class FakeAudio {
  paused = false;
  onended: (() => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(public src: string) {
    players.push(this);
  }
  play() {
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
}

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
async function until(check: () => boolean, ms = 5000) {
  const t0 = Date.now();
  while (!check()) {
    if (Date.now() - t0 > ms) throw new Error('Zeitlimit');
    await wait(20);
  }
}

beforeEach(() => {
  level = 0;
  players.length = 0;
  messages.set([]);
  vi.stubGlobal('MediaRecorder', FakeRecorder);
  vi.stubGlobal('AudioContext', FakeAudioContext);
  vi.stubGlobal('Audio', FakeAudio);
  Object.defineProperty(navigator, 'mediaDevices', {
    configurable: true,
    value: { getUserMedia: async () => ({ getTracks: () => [{ stop() {} }] }), enumerateDevices: async () => [] }
  });
  vi.spyOn(console, 'log').mockImplementation(() => {});
  host = installMockHost(window, {
    script: {
      transcribe_audio: 'Wie spät ist es?',
      text_to_speech: 'UklGRg==',
      send_message: () => {
        setTimeout(() => {
          messages.update((l) => [...l, { id: 'a', role: 'assistant', content: '**Antwort** mit `code`.', timestamp: new Date() }]);
          host.emit('all-stopped', {});
        }, 20);
        return null;
      }
    }
  });
});
afterEach(() => {
  endConversation();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('conversation mode', () => {
  it('speech then 1800 ms silence is transcribed, sent, read aloud once, and a loud frame barges in', async () => {
    await startConversation();
    expect(get(conversationState)).toBe('listening');
    level = 0.2;
    await wait(600);
    level = 0;
    await until(() => host.commands().includes('transcribe_audio'));
    const t = host.calls.find((c) => c.cmd === 'transcribe_audio')!;
    expect(t.args.format).toBe('webm');
    expect(t.args.audioBase64.length).toBeGreaterThan(1000);
    await until(() => players.length === 1);
    expect(host.calls.filter((c) => c.cmd === 'send_message').map((c) => c.args.message)).toEqual(['Wie spät ist es?']);
    expect(host.calls.filter((c) => c.cmd === 'text_to_speech').map((c) => c.args)).toEqual([
      { text: 'Antwort mit .', voice: 'kerstin' }
    ]);
    expect(get(messages).map((m) => m.role)).toEqual(['user', 'assistant']);
    level = 0.2;
    await until(() => players[0].paused);
    expect(console.log).toHaveBeenCalledWith('⚡ Barge-In erkannt');
    await until(() => get(conversationState) === 'listening');
  }, 15000);

  it('a turn that ends without a new answer reads nothing, not the previous answer again', async () => {
    messages.set([{ id: 'old', role: 'assistant', content: 'Die alte Antwort.', timestamp: new Date() }]);
    host.script.send_message = () => {
      setTimeout(() => host.emit('all-stopped', {}), 20);
      return null;
    };
    await startConversation();
    level = 0.2;
    await wait(600);
    level = 0;
    await until(() => host.commands().includes('send_message'));
    await until(() => get(conversationState) === 'listening');
    await wait(100);
    expect(host.commands()).not.toContain('text_to_speech');
    expect(players).toHaveLength(0);
  }, 15000);

  it('ending while the answer is awaited, or a refused send, lets go of the turn end at once', async () => {
    const unlistened: string[] = [];
    host.script['plugin:event|unlisten'] = (args: Record<string, any>) => {
      unlistened.push(args.event);
      return null;
    };
    host.script.send_message = { $reject: 'Bridge weg' };
    await startConversation();
    level = 0.2;
    await wait(600);
    level = 0;
    await until(() => get(lastError) === 'Fehler: Bridge weg');
    expect(unlistened).toEqual(['all-stopped']);
    await until(() => get(conversationState) === 'listening');

    host.script.send_message = null; // the turn runs on
    level = 0.2;
    await wait(600);
    level = 0;
    await until(() => get(conversationState) === 'waiting' && host.commands().filter((c) => c === 'send_message').length === 2);
    endConversation();
    await until(() => unlistened.length === 2);
    messages.update((l) => [...l, { id: 'late', role: 'assistant', content: 'Zu spät.', timestamp: new Date() }]);
    host.emit('all-stopped', {});
    await wait(100);
    expect([get(conversationState), host.commands().includes('text_to_speech')]).toEqual(['idle', false]);
  }, 15000);

  it('a cough under 1000 bytes is dropped and listening goes on', async () => {
    await startConversation();
    await wait(2600);
    expect(host.commands()).not.toContain('transcribe_audio');
    expect(get(conversationState)).toBe('listening');
  }, 10000);

  it('a refused microphone switches the mode off with the reason', async () => {
    Object.defineProperty(navigator, 'mediaDevices', {
      configurable: true,
      value: { getUserMedia: async () => Promise.reject(Object.assign(new Error('nein'), { name: 'NotAllowedError' })) }
    });
    await startConversation();
    expect([get(conversationActive), get(conversationState), get(lastError)]).toEqual([false, 'idle', 'Mikrofon-Zugriff verweigert.']);
  });
});
