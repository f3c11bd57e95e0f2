// How the chat looks: one record shared by the chat panel and the settings
// view, kept in the page's local storage and applied as CSS properties on the
// document root.
import { get, writable, type Readable } from 'svelte/store';
import { FONT_PRESETS, withoutMissing } from './fonts';

export { FONT_PRESETS } from './fonts';

export interface ChatAppearance {
  fontFamily: string;
  fontSize: number;
  lineHeight: number;
  codeFontSize: number;
  toolCardScale: number;
  ttsVoice: string;
}

export const CHAT_APPEARANCE_KEY = 'tallowick:chat-appearance';

export const APPEARANCE_DEFAULTS: Readonly<ChatAppearance> = Object.freeze({
  fontFamily: 'system',
  fontSize: 13,
  lineHeight: 1.5,
  codeFontSize: 12,
  toolCardScale: 1,
  ttsVoice: 'kerstin'
});

/** The CSS font list of a preset id, or the value itself for any other text (without the families the machine lacks). */
export function fontStack(family: string): string {
  return withoutMissing(Object.prototype.hasOwnProperty.call(FONT_PRESETS, family) ? FONT_PRESETS[family] : family);
}

/** The stored record laid over the defaults; anything unreadable gives the defaults. */
export function readAppearance(storage: Pick<Storage, 'getItem'> | undefined): ChatAppearance {
  try {
    const text = storage?.getItem(CHAT_APPEARANCE_KEY);
    if (text == null) return { ...APPEARANCE_DEFAULTS };
    const stored = JSON.parse(text);
    if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return { ...APPEARANCE_DEFAULTS };
    return { ...APPEARANCE_DEFAULTS, ...stored };
  } catch {
    return { ...APPEARANCE_DEFAULTS };
  }
}

/** The five style properties the chat reads. */
export function appearanceProperties(a: ChatAppearance): Record<string, string> {
  return {
    '--chat-font-family': fontStack(a.fontFamily),
    '--chat-font-size': `${a.fontSize}px`,
    '--chat-line-height': String(a.lineHeight),
    '--chat-code-font-size': `${a.codeFontSize}px`,
    '--chat-tool-scale': String(a.toolCardScale)
  };
}

function storage(): Storage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

function persistAndApply(a: ChatAppearance): void {
  try {
    storage()?.setItem(CHAT_APPEARANCE_KEY, JSON.stringify(a));
  } catch {
    // A full or refused storage keeps the change for this page only.
  }
  if (typeof document === 'undefined') return;
  const style = document.documentElement.style;
  for (const [name, value] of Object.entries(appearanceProperties(a))) style.setProperty(name, value);
}

const store = writable<ChatAppearance>({ ...APPEARANCE_DEFAULTS });
let loaded = false;

function ensureLoaded(): void {
  if (loaded) return;
  loaded = true;
  const first = readAppearance(storage());
  store.set(first);
  persistAndApply(first);
}

/** The current appearance; read from storage on first use. */
export const chatAppearance: Readable<ChatAppearance> = {
  subscribe(run, invalidate) {
    ensureLoaded();
    return store.subscribe(run, invalidate);
  }
};

export function updateChatAppearance(change: Partial<ChatAppearance>): void {
  ensureLoaded();
  const next = { ...get(store), ...change };
  store.set(next);
  persistAndApply(next);
}

export function resetChatAppearance(): void {
  ensureLoaded();
  const next = { ...APPEARANCE_DEFAULTS };
  store.set(next);
  persistAndApply(next);
}
