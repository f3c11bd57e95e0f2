// Voice input: dictation into the composer and the conversation mode, one
// controller per page with its own stores.
import { get, writable } from 'svelte/store';
import { invoke, listen } from '$lib/host';
import { messages } from '$lib/stores';
import { sendTurn } from '$lib/state/session';
import { isBlank, nextFrame, uuid } from '$lib/util';
import {
  ANSWER_WAIT_MS,
  answerAfter,
  newestAssistantId,
  MIN_RECORDING_BYTES,
  MIN_TRANSCRIPT,
  RECORDER_SLICE_MS,
  SilenceDetector,
  blobToBase64,
  errorMessage,
  errorName,
  makeRecorder,
  openMicrophone,
  playWav,
  prepareSpeech,
  withTimeout,
  type Microphone,
  type Playback
} from '$lib/speech';

export type ConversationState = 'idle' | 'connecting' | 'listening' | 'transcribing' | 'waiting' | 'speaking';

export const conversationState = writable<ConversationState>('idle');
export const conversationActive = writable(false);
export const currentVolume = writable(0);
export const lastError = writable('');

export const LONG_PRESS_MS = 450;
// A pause can end an utterance only once it is this old.
const MIN_UTTERANCE_MS = 500;
const DICTATION_SILENCE_LEVEL = 15;
const DICTATION_SILENCE_MS = 1500;
const DICTATION_MIC_TIMEOUT_MS = 5000;

function release(stream: MediaStream | null): void {
  stream?.getTracks().forEach((t) => t.stop());
}

// ------------------------------------------------------------ dictation

export interface DictationCallbacks {
  onLevel(level: number): void;
  onLive(text: string): void;
  onText(transcript: string): void;
  onError(message: string): void;
  onEnd(): void;
}

export interface Dictation {
  stop(): void;
}

async function dictationStream(): Promise<MediaStream> {
  const md = navigator.mediaDevices;
  if (!md?.getUserMedia) throw new Error('MediaDevices API nicht verfügbar — WebKitGTK braucht GStreamer + PipeWire');
  const timeout = () => new Error(`getUserMedia Timeout nach ${DICTATION_MIC_TIMEOUT_MS}ms — GStreamer-Pipeline hängt`);
  const ask = (c: MediaStreamConstraints) => withTimeout(md.getUserMedia(c), DICTATION_MIC_TIMEOUT_MS, timeout);
  let first: unknown;
  try {
    return await ask({ audio: true });
  } catch (e) {
    first = e;
    console.warn('Mikrofon (Standard) fehlgeschlagen:', e);
  }
  try {
    const devices = (await md.enumerateDevices?.()) ?? [];
    const input = devices.find((d) => d.kind === 'audioinput' && d.deviceId);
    return await ask(input ? { audio: { deviceId: { exact: input.deviceId } } } : { audio: {} });
  } catch (e) {
    console.warn('Mikrofon (Fallback) fehlgeschlagen:', e);
    const err = new Error(
      [
        'Mikrofon-Zugriff fehlgeschlagen. Mögliche Ursachen:',
        '• GStreamer-Plugins fehlen (gst-plugin-pipewire)',
        '• PipeWire läuft nicht',
        '• App wurde nicht über den Nix-Wrapper gestartet',
        `Original: ${errorMessage(first)}`
      ].join('\n')
    );
    err.name = errorName(first);
    throw err;
  }
}

export async function startDictation(cb: DictationCallbacks): Promise<Dictation | null> {
  let stream: MediaStream;
  try {
    stream = await dictationStream();
  } catch (e) {
    let text = `⚠️ Mikrofon-Zugriff fehlgeschlagen: ${errorMessage(e)}`;
    if (errorName(e) === 'OverconstrainedError') {
      text += '\nDie Web-Ansicht unterstützt die Audio-Aufnahme womöglich nicht: PipeWire und die GStreamer-Plugins prüfen.';
    }
    cb.onError(text);
    cb.onEnd();
    return null;
  }
  const ctx = new AudioContext();
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 256;
  ctx.createMediaStreamSource(stream).connect(analyser);
  const bins = new Uint8Array(analyser.frequencyBinCount);
  const chunks: Blob[] = [];
  const recorder = new MediaRecorder(stream, { mimeType: 'audio/webm' });
  recorder.ondataavailable = (e) => {
    if (e.data.size > 0) chunks.push(e.data);
  };
  let running = true;
  let silentSince = 0;
  const loop = () => {
    if (!running) return;
    analyser.getByteFrequencyData(bins);
    let sum = 0;
    for (const b of bins) sum += b;
    const level = Math.min(100, (sum / Math.max(1, bins.length)) * 1.5);
    cb.onLevel(level);
    if (chunks.length > 0 && level < DICTATION_SILENCE_LEVEL) {
      const now = performance.now();
      if (!silentSince) silentSince = now;
      else if (now - silentSince > DICTATION_SILENCE_MS) {
        console.log('🔇 VAD: Stille erkannt, stoppe Aufnahme');
        stop();
        return;
      }
    } else silentSince = 0;
    nextFrame(loop);
  };
  recorder.onstop = async () => {
    cb.onLive('🎤 Transkribiere...');
    try {
      const audioBase64 = await blobToBase64(new Blob(chunks, { type: 'audio/webm' }));
      const text = await invoke<string>('transcribe_audio', { audioBase64, format: 'webm' });
      if (!isBlank(text)) cb.onText(String(text).trim());
      cb.onLive('');
    } catch (e) {
      cb.onLive(`Fehler: ${e}`);
      setTimeout(() => cb.onLive(''), 3000);
    } finally {
      release(stream);
      ctx.close().catch(() => {});
      cb.onEnd();
    }
  };
  function stop() {
    if (!running) return;
    running = false;
    cb.onLevel(0);
    if (recorder.state !== 'inactive') recorder.stop();
  }
  recorder.start(RECORDER_SLICE_MS);
  console.log('🎤 Aufnahme gestartet (VAD aktiv)');
  nextFrame(loop);
  return {
    stop() {
      console.log('🎤 Aufnahme gestoppt');
      stop();
    }
  };
}

// ------------------------------------------------------------ conversation mode

const MIC_TEXTS = {
  noApi: 'Mikrofon-API nicht verfuegbar. Auf NixOS: PipeWire + gst-plugins-pipewire pruefen.',
  firstTimeout: 'Mikrofon antwortet nicht (Timeout 8s).',
  secondTimeout: 'Mikrofon antwortet nicht (Timeout 8s).',
  denied: 'Mikrofon-Zugriff verweigert.',
  notFound: 'Kein Mikrofon gefunden.',
  other: (detail: string) => `Mikrofon-Fehler: ${detail}`,
  audioContext: (detail: string) => `AudioContext-Fehler: ${detail}.`
};

let mic: Microphone | null = null;
let recorder: MediaRecorder | null = null;
let playback: Playback | null = null;
let session = 0;

function releaseAll(): void {
  playback?.stop();
  playback = null;
  if (recorder && recorder.state !== 'inactive') {
    recorder.onstop = null;
    recorder.stop();
  }
  recorder = null;
  mic?.close();
  mic = null;
  currentVolume.set(0);
}

const on = (s: number) => s === session && get(conversationActive);

export async function startConversation(): Promise<void> {
  if (get(conversationActive)) return;
  const mine = ++session;
  conversationActive.set(true);
  lastError.set('');
  conversationState.set('connecting');
  console.log('🎙️ Konversation gestartet');
  try {
    const opened = await openMicrophone(MIC_TEXTS);
    if (!on(mine)) {
      opened.close();
      return;
    }
    mic = opened;
  } catch (e) {
    lastError.set(errorMessage(e));
    conversationActive.set(false);
    conversationState.set('idle');
    releaseAll();
    return;
  }
  listenOnce(mine);
}

export function endConversation(): void {
  if (!get(conversationActive)) return;
  session++;
  conversationActive.set(false);
  releaseAll();
  conversationState.set('idle');
  console.log('🎙️ Konversation beendet');
}

function listenOnce(mine: number): void {
  const m = mic;
  if (!m) return;
  conversationState.set('listening');
  const rec = makeRecorder(m.stream);
  recorder = rec;
  const chunks: Blob[] = [];
  rec.ondataavailable = (e) => {
    if (e.data.size > 0) chunks.push(e.data);
  };
  const silence = new SilenceDetector(performance.now(), MIN_UTTERANCE_MS);
  const loop = () => {
    if (!on(mine) || recorder !== rec || rec.state === 'inactive') return;
    const level = m.level();
    currentVolume.set(level);
    if (silence.frame(level, performance.now())) {
      rec.stop();
      return;
    }
    nextFrame(loop);
  };
  rec.onstop = () => {
    if (!on(mine)) return;
    // Nothing reached the speech level: no recognition of silence.
    if (!silence.heardSpeech) listenOnce(mine);
    else void processUtterance(mine, new Blob(chunks, { type: rec.mimeType || 'audio/webm' }));
  };
  rec.start(RECORDER_SLICE_MS);
  nextFrame(loop);
}

async function waitForTurnEnd(): Promise<() => Promise<boolean>> {
  let done: (v: boolean) => void = () => {};
  const ended = new Promise<boolean>((r) => (done = r));
  const off = await listen('all-stopped', () => done(true));
  const timer = setTimeout(() => done(false), ANSWER_WAIT_MS);
  return async () => {
    const ok = await ended;
    clearTimeout(timer);
    off().catch(() => {});
    return ok;
  };
}

async function processUtterance(mine: number, blob: Blob): Promise<void> {
  conversationState.set('transcribing');
  try {
    if (blob.size < MIN_RECORDING_BYTES) return;
    const text = String((await invoke<string>('transcribe_audio', { audioBase64: await blobToBase64(blob), format: 'webm' })) ?? '').trim();
    if (!on(mine) || text.length < MIN_TRANSCRIPT) return;
    messages.update((l) => [...l, { id: uuid(), role: 'user', content: text, timestamp: new Date() }]);
    conversationState.set('waiting');
    const before = newestAssistantId(get(messages));
    const wait = await waitForTurnEnd();
    await sendTurn(text, undefined, text);
    const ended = await wait();
    if (!on(mine)) return;
    const answer = ended ? answerAfter(get(messages), before) : null;
    if (answer) await speak(mine, prepareSpeech(answer));
  } catch (e) {
    console.error('Verarbeitung fehlgeschlagen:', e);
    lastError.set(`Fehler: ${e}`);
    setTimeout(() => {
      if (get(lastError) === `Fehler: ${e}`) lastError.set('');
    }, 5000);
  } finally {
    if (on(mine)) listenOnce(mine);
  }
}

async function speak(mine: number, text: string): Promise<void> {
  if (!text) return;
  conversationState.set('speaking');
  let wav: string;
  try {
    const voice = speechVoice();
    wav = await invoke<string>('text_to_speech', { text, voice: voice || null });
  } catch (e) {
    console.warn('Sprachausgabe fehlgeschlagen:', e);
    return;
  }
  const m = mic;
  if (!on(mine) || !m) return;
  playback = playWav(
    wav,
    {
      level: () => m.level(),
      onLevel: (level) => currentVolume.set(level),
      onBargeIn: () => console.log('⚡ Barge-In erkannt'),
      onError: () => {}
    },
    nextFrame
  );
  await playback.done;
  playback = null;
}

let voiceSource: () => string = () => 'kerstin';
/** Where the reading voice comes from (the chat appearance's field). */
export function setSpeechVoice(source: () => string): void {
  voiceSource = source;
}
function speechVoice(): string {
  return voiceSource();
}
