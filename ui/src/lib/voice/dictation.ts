// Dictation into the chat's composer: record until a pause of 1.5 s (or a
// stop), transcribe, hand the text over.
import { invoke } from '$lib/host';
import { isBlank, nextFrame } from '$lib/util';
import { RECORDER_SLICE_MS, blobToBase64, errorMessage, errorName, stopTracks, withTimeout } from './speech';

const DICTATION_SILENCE_LEVEL = 15;
const DICTATION_SILENCE_MS = 1500;
const DICTATION_MIC_TIMEOUT_MS = 5000;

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
      stopTracks(stream);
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
