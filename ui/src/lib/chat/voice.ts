// The chat's spoken conversation: one per page, started by a long press on the
// microphone button, shown in the banner above the messages, read in the
// chat appearance's voice. Its fields are also stores for the chat panel.
import { storeOf } from '$lib/storeOf.svelte';
import { Conversation } from '$lib/voice/conversation.svelte';

export const LONG_PRESS_MS = 450;

const MIC_TEXTS = {
  noApi: 'Mikrofon-API nicht verfuegbar. Auf NixOS: PipeWire + gst-plugins-pipewire pruefen.',
  firstTimeout: 'Mikrofon antwortet nicht (Timeout 8s).',
  secondTimeout: 'Mikrofon antwortet nicht (Timeout 8s).',
  denied: 'Mikrofon-Zugriff verweigert.',
  notFound: 'Kein Mikrofon gefunden.',
  other: (detail: string) => `Mikrofon-Fehler: ${detail}`,
  audioContext: (detail: string) => `AudioContext-Fehler: ${detail}.`
};

let voiceSource: () => string = () => 'kerstin';
/** Where the reading voice comes from (the chat appearance's field). */
export function setSpeechVoice(source: () => string): void {
  voiceSource = source;
}

export const chatConversation = new Conversation({
  micTexts: MIC_TEXTS,
  voice: () => voiceSource() || null,
  lines: { started: '🎙️ Konversation gestartet', ended: '🎙️ Konversation beendet', bargeIn: () => '⚡ Barge-In erkannt' }
});

export const conversationState = storeOf(() => chatConversation.phase);
export const conversationActive = storeOf(() => chatConversation.active);
export const lastError = storeOf(() => chatConversation.error);

export const startConversation = (): Promise<void> => chatConversation.start();
export const endConversation = (): void => chatConversation.end();
