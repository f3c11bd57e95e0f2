import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { APPEARANCE_DEFAULTS, CHAT_APPEARANCE_KEY, appearanceProperties, readAppearance } from './chatAppearance';

const storageWith = (text: string | null) => ({ getItem: () => text });

describe('chat appearance', () => {
  it.each([
    ['missing', null, APPEARANCE_DEFAULTS],
    ['one field', '{"fontSize":15}', { ...APPEARANCE_DEFAULTS, fontSize: 15 }],
    ['broken JSON', '{fontSize', APPEARANCE_DEFAULTS],
    ['not an object', '[1,2]', APPEARANCE_DEFAULTS],
    ['a custom family', '{"fontFamily":"Comic Neue"}', { ...APPEARANCE_DEFAULTS, fontFamily: 'Comic Neue' }]
  ])('reads a %s record', (_name, text, expected) => {
    expect(readAppearance(storageWith(text))).toEqual(expected);
  });

  it('turns the record into the five properties', () => {
    expect(appearanceProperties({ ...APPEARANCE_DEFAULTS, fontFamily: 'mono', fontSize: 15 })).toEqual({
      '--chat-font-family': 'ui-monospace, SFMono-Regular, "JetBrains Mono", Menlo, Consolas, monospace, "Noto Color Emoji"',
      '--chat-font-size': '15px',
      '--chat-line-height': '1.5',
      '--chat-code-font-size': '12px',
      '--chat-tool-scale': '1'
    });
    expect(appearanceProperties({ ...APPEARANCE_DEFAULTS, fontFamily: 'Comic Neue' })['--chat-font-family']).toBe('Comic Neue');
  });

  describe('the shared store', () => {
    beforeEach(() => {
      vi.resetModules();
      localStorage.clear();
      document.documentElement.removeAttribute('style');
    });

    it('applies the stored record on first use, merges updates, writes them back and resets', async () => {
      localStorage.setItem(CHAT_APPEARANCE_KEY, '{"fontSize":15}');
      const m = await import('./chatAppearance');
      const root = document.documentElement.style;
      expect(get(m.chatAppearance).fontSize).toBe(15);
      expect(root.getPropertyValue('--chat-font-size')).toBe('15px');
      expect(root.getPropertyValue('--chat-line-height')).toBe('1.5');

      m.updateChatAppearance({ lineHeight: 1.7, fontFamily: 'serif' });
      expect(JSON.parse(localStorage.getItem(CHAT_APPEARANCE_KEY)!)).toMatchObject({ fontSize: 15, lineHeight: 1.7, fontFamily: 'serif' });
      expect(root.getPropertyValue('--chat-font-family')).toBe('Georgia, "Times New Roman", serif, "Noto Color Emoji"');

      m.resetChatAppearance();
      expect(root.getPropertyValue('--chat-font-size')).toBe('13px');
      expect(root.getPropertyValue('--chat-line-height')).toBe('1.5');
      expect(root.getPropertyValue('--chat-font-family')).toContain('system-ui');
      expect(JSON.parse(localStorage.getItem(CHAT_APPEARANCE_KEY)!)).toEqual(APPEARANCE_DEFAULTS);
    });
  });
});
