// The spoken conversation with the agent: listen until the speaker pauses,
// transcribe, send the text as a turn, wait for the turn's end, read the
// answer aloud and listen again. Speech over the read-out interrupts it. The
// voice view and the chat's conversation mode each run one; they differ only
// in their texts and the voice they read in.
import { get } from 'svelte/store';
import { invoke, listen } from '$lib/host';
import { addMessage, messages } from '$lib/state/conversation.svelte';
import { sendTurn } from '$lib/state/session.svelte';
import { nextFrame } from '$lib/util';
import {
  ANSWER_WAIT_MS,
  MIN_RECORDING_BYTES,
  MIN_TRANSCRIPT,
  RECORDER_SLICE_MS,
  SilenceDetector,
  answerAfter,
  blobToBase64,
  errorMessage,
  makeRecorder,
  newestAssistantId,
  openMicrophone,
  playWav,
  prepareSpeech,
  type MicTexts,
  type Microphone,
  type Playback
} from './speech';

export type ConversationPhase = 'idle' | 'connecting' | 'listening' | 'transcribing' | 'waiting' | 'speaking';

export interface ConversationOptions {
  /** What a failing microphone shows. */
  micTexts: MicTexts;
  /** The voice answers are read in; null leaves it to the program. */
  voice(): string | null;
  /** The console lines of a start, an end and an interruption. */
  lines: { started: string; ended: string; bargeIn(level: number): string };
  /** The text heard and sent. */
  onHeard?(text: string): void;
  /** The answer, before it is read aloud. */
  onAnswer?(text: string): void;
}

/** How long a failed step's text stays shown. */
export const ERROR_SHOWN_MS = 5000;

/** The wait for the end of a turn: settles with the answer, or null when the turn brought none. */
interface AnswerWait {
  answer(): Promise<string | null>;
  /** Stops waiting at once: the answer is null, the listener and timer are gone. */
  cancel(): void;
}

export class Conversation {
  active = $state(false);
  phase = $state<ConversationPhase>('idle');
  /** The microphone's loudness while listening or reading aloud. */
  volume = $state(0);
  /** The last failure's text ('' for none). */
  error = $state('');

  private mic: Microphone | null = null;
  private recorder: MediaRecorder | null = null;
  private playback: Playback | null = null;
  private waiting: AnswerWait | null = null;
  // Each conversation has its own number; a step of an ended one sees a stale number and stops.
  private run = 0;

  constructor(private readonly options: ConversationOptions) {}

  private current(mine: number): boolean {
    return mine === this.run && this.active;
  }

  async start(): Promise<void> {
    if (this.active) return;
    const mine = ++this.run;
    this.active = true;
    this.error = '';
    this.phase = 'connecting';
    console.log(this.options.lines.started);
    try {
      const opened = await openMicrophone(this.options.micTexts);
      if (!this.current(mine)) {
        opened.close();
        return;
      }
      this.mic = opened;
    } catch (e) {
      this.error = errorMessage(e);
      this.active = false;
      this.phase = 'idle';
      this.releaseAll();
      return;
    }
    this.listenOnce(mine);
  }

  /** Ends the conversation: stops listening, waiting and reading, releases the microphone. */
  end(): void {
    if (!this.active) return;
    this.active = false;
    this.run++;
    this.waiting?.cancel();
    this.releaseAll();
    this.phase = 'idle';
    console.log(this.options.lines.ended);
  }

  /** Stops the read-out; listening goes on. */
  stopPlayback(): void {
    this.playback?.stop();
    this.playback = null;
  }

  private releaseAll(): void {
    this.stopPlayback();
    if (this.recorder && this.recorder.state !== 'inactive') {
      this.recorder.onstop = null;
      this.recorder.stop();
    }
    this.recorder = null;
    this.mic?.close();
    this.mic = null;
    this.volume = 0;
  }

  private listenOnce(mine: number): void {
    const m = this.mic;
    if (!this.current(mine) || !m) return;
    this.phase = 'listening';
    const chunks: Blob[] = [];
    const rec = makeRecorder(m.stream);
    this.recorder = rec;
    const silence = new SilenceDetector(performance.now());
    rec.ondataavailable = (e) => {
      if (e.data.size > 0) chunks.push(e.data);
    };
    rec.onstop = () => {
      if (!this.current(mine)) return;
      // A recording with no frame at speech level is not sent: the
      // recogniser would make words up from the silence.
      if (chunks.length > 0 && silence.heardSpeech) void this.processRecording(mine, new Blob(chunks, { type: 'audio/webm' }));
      else this.listenOnce(mine);
    };
    rec.start(RECORDER_SLICE_MS);
    const frame = () => {
      if (!this.current(mine) || this.recorder !== rec || rec.state === 'inactive') return;
      const level = m.level();
      this.volume = level;
      if (silence.frame(level, performance.now())) {
        rec.stop();
        return;
      }
      nextFrame(frame);
    };
    nextFrame(frame);
  }

  /** Listens for the end of the agent's turn; the answer is an assistant message newer than `before`. */
  private async awaitAnswer(before: string | null): Promise<AnswerWait> {
    let settle: (stopped: boolean) => void = () => {};
    const ended = new Promise<boolean>((r) => (settle = r));
    const off = await listen('all-stopped', () => settle(true));
    const timer = setTimeout(() => settle(false), ANSWER_WAIT_MS);
    const release = () => {
      clearTimeout(timer);
      if (this.waiting === wait) this.waiting = null;
      off().catch(() => {});
    };
    const wait: AnswerWait = {
      answer: async () => {
        const stopped = await ended;
        release();
        return stopped ? answerAfter(get(messages), before) : null;
      },
      cancel: () => {
        settle(false);
        release();
      }
    };
    this.waiting = wait;
    return wait;
  }

  private async processRecording(mine: number, blob: Blob): Promise<void> {
    this.phase = 'transcribing';
    if (blob.size < MIN_RECORDING_BYTES) {
      console.log('⏭️ Aufnahme zu kurz, übersprungen');
      this.listenOnce(mine);
      return;
    }
    let wait: AnswerWait | null = null;
    try {
      const audioBase64 = await blobToBase64(blob);
      const text = String((await invoke<string>('transcribe_audio', { audioBase64, format: 'webm' })) ?? '').trim();
      if (!this.current(mine)) return;
      if (text.length < MIN_TRANSCRIPT) {
        console.log('⏭️ Leere Transkription, weiter zuhören');
        this.listenOnce(mine);
        return;
      }
      this.options.onHeard?.(text);
      addMessage('user', text);
      this.phase = 'waiting';
      wait = await this.awaitAnswer(newestAssistantId(get(messages)));
      await sendTurn(text, undefined, text);
    } catch (e) {
      wait?.cancel();
      console.error('Verarbeitung fehlgeschlagen:', e);
      const shown = `Fehler: ${e}`;
      this.error = shown;
      setTimeout(() => {
        if (this.error === shown) this.error = '';
      }, ERROR_SHOWN_MS);
      this.listenOnce(mine);
      return;
    }
    const answer = await wait.answer();
    if (answer && this.current(mine)) {
      this.options.onAnswer?.(answer);
      const spoken = prepareSpeech(answer);
      if (spoken) {
        this.phase = 'speaking';
        await this.speak(mine, spoken);
      }
    }
    this.listenOnce(mine);
  }

  private async speak(mine: number, text: string): Promise<void> {
    let wav: string;
    try {
      wav = await invoke<string>('text_to_speech', { text, voice: this.options.voice() });
    } catch (e) {
      console.warn('TTS fehlgeschlagen:', e);
      return;
    }
    const m = this.mic;
    if (!this.current(mine) || !m) return;
    this.stopPlayback();
    const p = playWav(
      wav,
      {
        level: () => m.level(),
        onLevel: (level) => (this.volume = level),
        onBargeIn: (level) => console.log(this.options.lines.bargeIn(level)),
        onError: (kind, e) => console.warn(kind === 'start' ? 'Audio-Play fehlgeschlagen:' : 'TTS-Wiedergabe fehlgeschlagen:', e)
      },
      nextFrame
    );
    this.playback = p;
    await p.done;
    if (this.playback === p) this.playback = null;
  }
}
