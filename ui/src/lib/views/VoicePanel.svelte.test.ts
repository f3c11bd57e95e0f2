// The voice view against a fake microphone, analyser, recorder and player,
// on fake time: each animation frame reads the level the test sets.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import VoicePanel from './VoicePanel.svelte';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';
import { isProcessing, messages, type Message } from '$lib/state/conversation.svelte';

const READY = { whisper_available: true, piper_available: true, whisper_model: '/m/ggml-base.bin', piper_model: '/m/de_DE-kerstin-low.onnx', openai_available: false };

let level = 0;
// Bytes per 100 ms slice while quiet: a real recording of silence passes the size check.
let quietChunk = 80;
let host: MockHost;
let players: FakeAudio[];
let tracks: { stopped: boolean }[];
let contexts: FakeAudioContext[];

class FakeRecorder {
  state = 'inactive';
  mimeType = 'audio/webm;codecs=opus';
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  private timer: ReturnType<typeof setInterval> | undefined;
  constructor(_stream: unknown, options?: { mimeType?: string }) {
    if (options?.mimeType) this.mimeType = options.mimeType;
  }
  start(ms: number) {
    this.state = 'recording';
    // Speech makes big chunks, quiet makes tiny ones.
    this.timer = setInterval(() => this.ondataavailable?.({ data: new Blob([new Uint8Array(level >= 0.03 ? 400 : quietChunk)]) }), ms);
  }
  stop() {
    clearInterval(this.timer);
    this.state = 'inactive';
    this.onstop?.();
  }
}

class FakeAudioContext {
  closed = false;
  constructor() {
    contexts.push(this);
  }
  createAnalyser() {
    return { fftSize: 0, getFloatTimeDomainData: (buf: Float32Array) => buf.fill(level) };
  }
  createMediaStreamSource() {
    return { connect() {} };
  }
  close() {
    this.closed = true;
    return Promise.resolve();
  }
}

class FakeAudio {
  paused = true;
  currentTime = 5;
  onended: (() => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  constructor(public src: string) {
    players.push(this);
  }
  play() {
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
}

function microphone(getUserMedia: ((c: MediaStreamConstraints) => Promise<unknown>) | undefined) {
  Object.defineProperty(navigator, 'mediaDevices', { configurable: true, value: getUserMedia ? { getUserMedia } : {} });
}
const workingMicrophone = () =>
  microphone(async () => {
    const track = { stopped: false, stop: () => (track.stopped = true) };
    tracks.push(track);
    return { getTracks: () => [track] };
  });

const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);
const count = (cmd: string) => host.commands().filter((c) => c === cmd).length;
const argsOf = (cmd: string) => host.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const errorBox = () => screen.queryByRole('alert')?.textContent?.trim() ?? '';
/** The element showing exactly this text, also when parts of it are set in code style. */
const shown = (text: string) =>
  screen.getByText((_, el) => el?.textContent?.trim() === text && !Array.from(el.children).some((c) => c.textContent?.trim() === text));
const stateLine = () => screen.getByRole('status').textContent ?? '';

function assistant(content: string): Message {
  return { id: `a-${Math.random()}`, role: 'assistant', content, timestamp: new Date() };
}

async function open(script: Record<string, unknown> = {}) {
  host = installMockHost(window, {
    script: { check_voice_availability: READY, transcribe_audio: 'Wie spät ist es?', text_to_speech: 'UklGRg==', ...script }
  });
  const view = render(VoicePanel);
  await advance(0);
  return view;
}

async function startConversation() {
  await fireEvent.click(screen.getByRole('button', { name: '🎙️ Gespräch starten' }));
  await advance(0);
}

/** Speech for `speakMs`, then quiet until the recording ends and is sent. */
async function utter(speakMs = 600) {
  level = 0.2;
  await advance(speakMs);
  level = 0;
  await advance(1900);
}

/** The agent's turn ends with this answer (or none). */
async function answer(content: string | null) {
  if (content !== null) messages.update((l) => [...l, assistant(content)]);
  host.emit('all-stopped', null);
  await advance(0);
}

beforeEach(() => {
  vi.useFakeTimers();
  level = 0;
  quietChunk = 80;
  players = [];
  tracks = [];
  contexts = [];
  messages.set([]);
  isProcessing.set(false);
  vi.stubGlobal('MediaRecorder', FakeRecorder);
  vi.stubGlobal('AudioContext', FakeAudioContext);
  vi.stubGlobal('Audio', FakeAudio);
  workingMicrophone();
  for (const kind of ['log', 'warn', 'error'] as const) vi.spyOn(console, kind).mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('VoicePanel conversation', () => {
  it('600 ms of speech and 1800 ms of quiet: one transcription, sent, answer read aloud with the default voice, speech over it interrupts', async () => {
    messages.set([assistant('Alte Antwort.')]);
    await open();
    await startConversation();
    expect(stateLine()).toContain('Höre zu…');

    await utter();
    expect(count('transcribe_audio')).toBe(1);
    const [t] = argsOf('transcribe_audio');
    expect(t.format).toBe('webm');
    expect(atob(t.audioBase64).length).toBeGreaterThanOrEqual(1000);
    expect(argsOf('send_message')).toEqual([{ message: 'Wie spät ist es?', sessionId: null }]);
    expect(get(messages).at(-1)).toMatchObject({ role: 'user', content: 'Wie spät ist es?' });
    expect(stateLine()).toContain('Claude denkt nach…');
    expect(count('text_to_speech')).toBe(0);

    await answer('**Es ist** `12:00` Uhr, siehe https://uhr.example/jetzt.');
    expect(argsOf('text_to_speech')).toEqual([{ text: 'Es ist Uhr, siehe', voice: null }]);
    expect(players.map((p) => [p.src, p.paused])).toEqual([['data:audio/wav;base64,UklGRg==', false]]);
    expect(stateLine()).toContain('Claude spricht…');
    expect(screen.getByRole('list', { name: 'Gesprächsverlauf' }).textContent).toMatch(/Du:\s*Wie spät ist es\?.*Claude:\s*\*\*Es ist\*\*/s);

    level = 0.08; // loud, but under the barge-in level
    await advance(200);
    expect(players[0].paused).toBe(false);
    level = 0.12;
    await advance(20);
    expect([players[0].paused, players[0].currentTime]).toEqual([true, 0]);
    expect(console.log).toHaveBeenCalledWith('⚡ Unterbrochen! (RMS: 0.120)');
    expect(stateLine()).toContain('Höre zu…');
    // The words that interrupted are the next utterance.
    level = 0;
    await advance(1900);
    expect([count('transcribe_audio'), count('send_message'), count('text_to_speech')]).toEqual([2, 2, 1]);
  });

  it('silence alone, a short cough and a turn without a new answer call nothing further', async () => {
    messages.set([assistant('Alte Antwort.')]);
    await open();
    await startConversation();
    await advance(6000);
    expect(host.commands()).toEqual(['check_voice_availability']);

    quietChunk = 10;
    await utter(100); // ~600 bytes in all
    quietChunk = 80;
    expect(count('transcribe_audio')).toBe(0);
    expect(console.log).toHaveBeenCalledWith('⏭️ Aufnahme zu kurz, übersprungen');

    await utter();
    await answer(null);
    expect(count('send_message')).toBe(1);
    expect(count('text_to_speech')).toBe(0);
    expect(stateLine()).toContain('Höre zu…');
  });

  it('a failed transcription shows for 5 s and listening goes on; ending releases microphone and audio context', async () => {
    await open({ transcribe_audio: { $reject: 'whisper-cli Fehler: kaputt' } });
    await startConversation();
    await utter();
    expect(errorBox()).toBe('⚠️ Fehler: whisper-cli Fehler: kaputt');
    expect(stateLine()).toContain('Höre zu…');
    await advance(5100);
    expect(errorBox()).toBe('');

    await fireEvent.click(screen.getByRole('button', { name: '⏹ Gespräch beenden' }));
    expect([tracks.every((t) => t.stopped), contexts.every((c) => c.closed)]).toEqual([true, true]);
    expect(screen.queryByRole('status')).toBeNull();
    await utter();
    expect(count('transcribe_audio')).toBe(1);
  });

  it('the interrupt button stops the read-out; closing the view ends the conversation', async () => {
    const view = await open();
    await startConversation();
    await utter();
    await answer('Hallo.');
    await fireEvent.click(screen.getByRole('button', { name: 'Unterbrechen' }));
    await advance(0);
    expect(players[0].paused).toBe(true);
    expect(stateLine()).toContain('Höre zu…');
    view.unmount();
    expect(tracks[0].stopped).toBe(true);
    expect(console.log).toHaveBeenCalledWith('🎙️ Gespräch beendet');
  });

  it('the log keeps the last six entries', async () => {
    await open({ transcribe_audio: (() => { let n = 0; return () => `Frage ${++n}`; })() });
    await startConversation();
    for (let i = 1; i <= 4; i++) {
      await utter();
      await answer(`Antwort ${i}.`);
      const player = players.at(-1)!;
      player.onended?.();
      await advance(0);
    }
    const entries = screen.getByRole('list', { name: 'Gesprächsverlauf' }).querySelectorAll('li');
    expect(Array.from(entries, (li) => li.textContent?.replace(/^\d\d:\d\d/, '').replace(/\s+/g, ' ').trim())).toEqual([
      'Du: Frage 2', 'Claude: Antwort 2.', 'Du: Frage 3', 'Claude: Antwort 3.', 'Du: Frage 4', 'Claude: Antwort 4.'
    ]);
  });

  it('the start button waits while the agent works', async () => {
    isProcessing.set(true);
    await open();
    expect((screen.getByRole('button', { name: '🎙️ Gespräch starten' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('VoicePanel availability and microphone', () => {
  it.each([
    [
      'no whisper model',
      { ...READY, whisper_available: false, whisper_model: 'Nicht gefunden' },
      ['Whisper ✗', 'Piper ✓', '⚠️ Whisper-Modell nicht gefunden', 'Lade ggml-base.bin in den models/ Ordner', '⚠️ Whisper nicht verfügbar. Modell: Nicht gefunden']
    ],
    [
      'no piper model',
      { ...READY, piper_available: false, piper_model: 'Nicht gefunden' },
      ['Whisper ✓', 'Piper ✗', '⚠️ Piper-TTS-Modell nicht gefunden', 'Lade de_DE-kerstin-low.onnx in den models/ Ordner', '⚠️ Piper-TTS nicht verfügbar. Modell: Nicht gefunden']
    ],
    ['a failed check', { $reject: 'kaputt' }, ['Voice-System wird geladen...', '⚠️ Voice-System nicht verfügbar: kaputt']]
  ])('%s', async (_name, availability, texts) => {
    await open({ check_voice_availability: availability });
    for (const text of texts) expect(shown(text)).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Gespräch starten/ })).toBeNull();
  });

  const named = (name: string, message = '') => Object.assign(new Error(message), { name });
  const never = () => new Promise<never>(() => {});
  it.each([
    ['no media interface', undefined, 'Mikrofon-API nicht verfügbar. Auf NixOS: PipeWire + gst-plugins-pipewire im Nix-Wrapper prüfen. Siehe nix/default.nix → runtimeDeps.'],
    ['first request hangs', [never], 'Mikrofon antwortet nicht (Timeout 8s). Typisch für NixOS wenn gst-plugin-pipewire, pipewire-pulse oder eine Policy-Datei fehlt. Prüfen: `pactl info` im Terminal.'],
    ['second request hangs', [named('OverconstrainedError'), never], 'Mikrofon antwortet nicht (Timeout 8s). Audio-Backend hängt.'],
    ['refused', [named('NotAllowedError'), named('NotAllowedError')], 'Mikrofon-Zugriff verweigert. Berechtigung im System-Setting prüfen.'],
    ['no device', [named('OverconstrainedError'), named('NotFoundError')], 'Kein Mikrofon gefunden. Hardware angeschlossen? `arecord -l` prüft Geräte.'],
    ['busy', [named('Error'), named('NotReadableError')], 'Mikrofon blockiert (evtl. durch anderes Programm). Oder PipeWire/Pulse nicht erreichbar. `systemctl --user status pipewire` prüfen.'],
    ['anything else', [named('Error', 'erst'), named('TypeError', 'dann')], 'Mikrofon-Fehler: dann']
  ] as const)('microphone: %s', async (_name, answers, text) => {
    let call = 0;
    microphone(
      answers &&
        ((c: MediaStreamConstraints) => {
          const a = answers[call++];
          if (call === 1) expect(c).toEqual({ audio: { echoCancellation: true, noiseSuppression: true, sampleRate: 16000 } });
          else expect(c).toEqual({ audio: true });
          return typeof a === 'function' ? a() : Promise.reject(a);
        })
    );
    await open();
    await startConversation();
    await advance(16_100);
    expect(errorBox()).toBe(`⚠️ ${text}`);
    expect(screen.getByRole('button', { name: '🎙️ Gespräch starten' })).toBeTruthy();
  });

  it('a failing audio context releases the microphone', async () => {
    vi.stubGlobal(
      'AudioContext',
      class {
        constructor() {
          throw new Error('keine WebAudio');
        }
      }
    );
    await open();
    await startConversation();
    expect(errorBox()).toBe('⚠️ AudioContext-Fehler: keine WebAudio. WebAudio-Support in WebKitGTK prüfen.');
    expect(tracks[0].stopped).toBe(true);
  });
});
