// What every spoken conversation with the agent shares: the loudness measure,
// the end-of-utterance detection, the microphone with its analyser, the
// recorder, playback that speech can interrupt, and the text read aloud.
// The conversation loop (conversation.svelte.ts) and the dictation build on it.

import { isBlank } from '$lib/util';

/** What `check_voice_availability` answers: readiness of speech input and output. */
export interface VoiceAvailability {
  whisper_available: boolean;
  piper_available: boolean;
  whisper_model: string;
  piper_model: string;
  openai_available: boolean;
}

export const SILENCE_RMS = 0.03;
export const SILENCE_END_MS = 1800;
export const BARGE_IN_RMS = 3 * SILENCE_RMS;
export const ANALYSER_SIZE = 2048;
export const RECORDER_SLICE_MS = 100;
export const MIN_RECORDING_BYTES = 1000;
export const MIN_TRANSCRIPT = 2;
export const ANSWER_WAIT_MS = 120_000;
export const MIC_TIMEOUT_MS = 8000;
export const SPEECH_MAX = 600;

// ------------------------------------------------------------ text read aloud

/** An answer as it is read aloud: no code, markup or links, at most about 600 characters. */
export function prepareSpeech(text: string): string {
  let t = text
    .replace(/```[\s\S]*?```/g, '')
    .replace(/`[^`]+`/g, '')
    .replace(/[*_~#]+/g, '')
    .replace(/https?:\/\/\S*/g, '')
    .replace(/\s+/g, ' ')
    .trim();
  if (t.length > SPEECH_MAX) {
    const dot = t.lastIndexOf('.', SPEECH_MAX);
    t = dot > 200 ? t.slice(0, dot + 1) : `${t.slice(0, SPEECH_MAX)}…`;
  }
  return t;
}

// ------------------------------------------------------------ the answer

type Spoken = { id: string; role: string; content: string };

/** The id of the newest agent message, noted before a question is sent. */
export function newestAssistantId(list: readonly Spoken[]): string | null {
  for (let i = list.length - 1; i >= 0; i--) if (list[i].role === 'assistant') return list[i].id;
  return null;
}

/** The answer to read: the newest agent message with text after the one noted
 *  as `before` (a turn that ended without one has none). */
export function answerAfter(list: readonly Spoken[], before: string | null): string | null {
  for (let i = list.length - 1; i >= 0; i--) {
    const m = list[i];
    if (m.id === before) break;
    if (m.role === 'assistant' && !isBlank(m.content)) return m.content.trim();
  }
  return null;
}

// ------------------------------------------------------------ loudness

/** Root mean square of a frame of samples (0 for an empty frame). */
export function rms(samples: ArrayLike<number>): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  return Math.sqrt(sum / samples.length);
}

/**
 * Decides, frame by frame, when a recording ends: after more than 1800 ms
 * below the silence level (and, if asked, not before the recording is
 * `minRecordingMs` old). It also remembers whether any frame reached the
 * level: a recording that never did holds no speech and is not worth
 * transcribing (the recogniser invents words from silence).
 */
export class SilenceDetector {
  heardSpeech = false;
  private quietSince = 0;

  constructor(
    private readonly startedAt: number,
    private readonly minRecordingMs = 0
  ) {}

  /** Takes one frame's level at time `now` (ms); true when the recording should end. */
  frame(level: number, now: number): boolean {
    if (level >= SILENCE_RMS) {
      this.heardSpeech = true;
      this.quietSince = 0;
      return false;
    }
    if (!this.quietSince) this.quietSince = now || 1;
    return now - this.quietSince > SILENCE_END_MS && now - this.startedAt > this.minRecordingMs;
  }
}

// ------------------------------------------------------------ microphone

/** The texts a caller shows for each way the microphone can fail. */
export interface MicTexts {
  noApi: string;
  firstTimeout: string;
  secondTimeout: string;
  denied: string;
  notFound: string;
  /** Device busy or audio server unreachable; without it these fall to `other`. */
  blocked?: string;
  other(detail: string): string;
  audioContext(detail: string): string;
}

export interface Microphone {
  stream: MediaStream;
  /** The current loudness of the microphone (RMS of one analyser frame). */
  level(): number;
  close(): void;
}

export const errorName = (e: unknown): string =>
  e && typeof e === 'object' && 'name' in e && (e as Error).name ? String((e as Error).name) : '';
export const errorMessage = (e: unknown): string => (e instanceof Error ? e.message : String(e));

class TimedOut extends Error {}

export function withTimeout<T>(p: Promise<T>, ms: number, error: () => Error): Promise<T> {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(error()), ms);
    p.then(
      (v) => {
        clearTimeout(t);
        resolve(v);
      },
      (e) => {
        clearTimeout(t);
        reject(e);
      }
    );
  });
}

/** Ends every track of a stream: the microphone is free again. */
export function stopTracks(stream: MediaStream | null | undefined): void {
  stream?.getTracks().forEach((t) => t.stop());
}

function micFailure(texts: MicTexts, second: unknown, first: unknown): string {
  const name = errorName(second) || errorName(first);
  if (name === 'NotAllowedError' || name === 'SecurityError') return texts.denied;
  if (name === 'NotFoundError' || name === 'OverconstrainedError') return texts.notFound;
  if (texts.blocked && (name === 'NotReadableError' || name === 'AbortError')) return texts.blocked;
  const message = (e: unknown) => (e instanceof Error ? e.message : '');
  return texts.other(message(second) || message(first) || name || 'unbekannt');
}

/**
 * Opens the microphone (first with echo cancellation, noise suppression and
 * 16 kHz, then plain audio; each request at most 8 s) and connects it to an
 * analyser of 2048 samples. Rejects with an Error carrying the caller's text;
 * nothing stays open then.
 */
export async function openMicrophone(texts: MicTexts): Promise<Microphone> {
  const md = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
  if (!md?.getUserMedia) throw new Error(texts.noApi);
  const ask = (c: MediaStreamConstraints) => withTimeout(md.getUserMedia(c), MIC_TIMEOUT_MS, () => new TimedOut());
  let stream: MediaStream;
  try {
    stream = await ask({ audio: { echoCancellation: true, noiseSuppression: true, sampleRate: 16000 } });
  } catch (first) {
    if (first instanceof TimedOut) throw new Error(texts.firstTimeout);
    try {
      stream = await ask({ audio: true });
    } catch (second) {
      if (second instanceof TimedOut) throw new Error(texts.secondTimeout);
      throw new Error(micFailure(texts, second, first));
    }
  }
  let ctx: AudioContext | null = null;
  try {
    ctx = new AudioContext();
    const analyser = ctx.createAnalyser();
    analyser.fftSize = ANALYSER_SIZE;
    ctx.createMediaStreamSource(stream).connect(analyser);
    const samples = new Float32Array(analyser.fftSize);
    const context = ctx;
    return {
      stream,
      level() {
        analyser.getFloatTimeDomainData(samples);
        return rms(samples);
      },
      close() {
        stopTracks(stream);
        context.close().catch(() => {});
      }
    };
  } catch (e) {
    stopTracks(stream);
    ctx?.close().catch(() => {});
    throw new Error(texts.audioContext(errorMessage(e)));
  }
}

// ------------------------------------------------------------ recording

/** A recorder for the stream: webm/opus where the page can, else its default type. */
export function makeRecorder(stream: MediaStream): MediaRecorder {
  try {
    return new MediaRecorder(stream, { mimeType: 'audio/webm;codecs=opus' });
  } catch {
    return new MediaRecorder(stream);
  }
}

/** The bytes of a recording in standard Base64 (what a data URL holds after its comma). */
export async function blobToBase64(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

// ------------------------------------------------------------ playback

export interface PlaybackHooks {
  /** The microphone's level, measured every frame while the sound plays. */
  level(): number;
  onLevel(level: number): void;
  /** Speech louder than the barge-in level: playback stops right after. */
  onBargeIn(level: number): void;
  /** The sound failed while playing, or could not start. */
  onError(kind: 'playback' | 'start', error: unknown): void;
}

export interface Playback {
  /** Settles when the sound ended, failed, was interrupted or stopped. */
  done: Promise<void>;
  stop(): void;
}

/** Plays a Base64 WAV; speech above the barge-in level ends it. */
export function playWav(wavBase64: string, hooks: PlaybackHooks, frame: (fn: () => void) => void): Playback {
  const audio = new Audio(`data:audio/wav;base64,${wavBase64}`);
  let finished = false;
  let resolveDone: () => void = () => {};
  const done = new Promise<void>((r) => (resolveDone = r));
  const stop = () => {
    if (finished) return;
    finished = true;
    audio.pause();
    audio.currentTime = 0;
    resolveDone();
  };
  audio.onended = stop;
  audio.onerror = (e) => {
    if (!finished) hooks.onError('playback', e);
    stop();
  };
  const watch = () => {
    if (finished) return;
    const level = hooks.level();
    hooks.onLevel(level);
    if (level > BARGE_IN_RMS) {
      hooks.onBargeIn(level);
      stop();
      return;
    }
    frame(watch);
  };
  let started: Promise<void> | undefined;
  try {
    started = audio.play();
  } catch (e) {
    started = Promise.reject(e);
  }
  Promise.resolve(started).then(
    () => frame(watch),
    (e) => {
      if (!finished) hooks.onError('start', e);
      stop();
    }
  );
  return { done, stop };
}
