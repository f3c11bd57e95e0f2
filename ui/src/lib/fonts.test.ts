import { afterEach, describe, expect, it, vi } from 'vitest';
import { installMockHost } from '../../test/mockHost';

// Each case gets a fresh module: the answer is kept for the page's life.
async function fresh() {
  vi.resetModules();
  return import('./fonts');
}

afterEach(() => {
  document.documentElement.removeAttribute('style');
});

describe('font lists', () => {
  it('names the families of a list and system-ui, not the generic names the web view resolves itself', async () => {
    const { familiesOf } = await fresh();
    expect(familiesOf(`'Inter', -apple-system, "Segoe UI", Roboto,  Noto   Sans , System-UI, sans-serif, ui-monospace, 'Noto Color Emoji'`)).toEqual(
      ['Inter', '-apple-system', 'Segoe UI', 'Roboto', 'Noto Sans', 'system-ui', 'Noto Color Emoji']
    );
    expect(familiesOf('var(--font-emoji), monospace, "A, B"')).toEqual(['A, B']);
  });

  it('theme.css sets the same lists the page shortens', async () => {
    const { THEME_FONTS } = await fresh();
    // The test runs in Node: the file is read as it is (the page's style handling leaves it out of tests).
    const fs = (await import(/* @vite-ignore */ 'node:' + 'fs')) as { readFileSync(path: string, encoding: string): string };
    const css = fs.readFileSync('src/lib/styles/theme.css', 'utf8');
    const emoji = /--font-emoji:\s*([^;]+);/.exec(css)![1];
    for (const [name, list] of Object.entries(THEME_FONTS)) {
      const declared = new RegExp(`${name}:\\s*([^;]+);`).exec(css)![1].replace('var(--font-emoji)', emoji);
      expect(list, name).toBe(declared);
    }
  });

  it('asks once with every family and sets the theme lists without the missing ones, in any letter case', async () => {
    const fonts = await fresh();
    const host = installMockHost(window, { script: { missing_font_families: ['inter', 'Segoe UI', 'Roboto', 'JetBrains Mono', 'Hack'] } });
    await Promise.all([fonts.fontsLearned(), fonts.fontsLearned()]);
    expect(host.commands()).toEqual(['missing_font_families']);
    const asked: string[] = host.calls[0].args.families;
    expect(asked).toEqual([...new Set(asked)]);
    expect(asked).toEqual(expect.arrayContaining(['Inter', 'Consolas', 'Helvetica', 'Georgia', 'Noto Color Emoji']));
    expect(asked).toContain('system-ui');
    expect(asked).not.toContain('sans-serif');
    const style = document.documentElement.style;
    expect(style.getPropertyValue('--font-sans')).toBe(`-apple-system, 'Noto Sans', system-ui, sans-serif, 'Noto Color Emoji'`);
    expect(style.getPropertyValue('--font-mono')).toBe(`'Fira Code', 'Consolas', monospace, 'Noto Color Emoji'`);
    expect(fonts.withoutMissing(fonts.FONT_PRESETS.system)).toBe('system-ui, -apple-system, Helvetica, Arial, sans-serif, "Noto Color Emoji"');
    // A list of nothing but missing names is left as it is.
    expect(fonts.withoutMissing('Inter, "Hack"')).toBe('Inter, "Hack"');
  });

  it('drops system-ui where the program finds no font for it, as it does a family', async () => {
    const fonts = await fresh();
    installMockHost(window, { script: { missing_font_families: ['System-UI', 'Inter', 'Segoe UI', 'Roboto', 'Noto Sans', '-apple-system'] } });
    await fonts.fontsLearned();
    expect(document.documentElement.style.getPropertyValue('--font-sans')).toBe(`sans-serif, 'Noto Color Emoji'`);
    expect(fonts.withoutMissing(fonts.FONT_PRESETS.inter)).toBe('sans-serif, "Noto Color Emoji"');
  });

  it('without an answer every list stays whole', async () => {
    const fonts = await fresh();
    installMockHost(window, { script: { missing_font_families: { $reject: 'kaputt' } } });
    await fonts.fontsLearned();
    expect(document.documentElement.style.getPropertyValue('--font-sans')).toBe('');
    expect(fonts.withoutMissing(fonts.FONT_PRESETS.mono)).toBe(fonts.FONT_PRESETS.mono);
  });
});
