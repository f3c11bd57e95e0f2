// Text the conversation mode reads aloud.
export const SPEECH_MAX = 600;

export function prepareSpeech(text: string): string {
  let t = text
    .replace(/```[\s\S]*?```/g, ' ')
    .replace(/`[^`]*`/g, ' ')
    .replace(/https?:\/\/\S+/g, ' ')
    .replace(/[*_~#]/g, '')
    .replace(/\s+/g, ' ')
    .trim();
  if (t.length > SPEECH_MAX) {
    const dot = t.lastIndexOf('.', SPEECH_MAX);
    t = dot > 200 ? t.slice(0, dot + 1) : `${t.slice(0, SPEECH_MAX)}…`;
  }
  return t;
}
