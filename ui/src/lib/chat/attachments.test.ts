import { beforeEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import {
  ALREADY_ATTACHED,
  MAX_IMAGE_BASE64,
  NOT_AN_IMAGE,
  TOO_MANY,
  attachImage,
  attachNotice,
  attachProblem,
  composerImages,
  removeImage,
  restoreImages,
  sendProblem,
  takeImages
} from './attachments';

const png = (tag: string) => `data:image/png;base64,iVBORw0KGgoA${tag}`;
const urls = () => get(composerImages).map((a) => a.url);

beforeEach(() => {
  composerImages.set([]);
  attachNotice.set('');
});

describe('what may be attached', () => {
  it.each([
    ['a PNG data URL', png('AAAA'), null],
    ['a WebP data URL in upper case', 'DATA:IMAGE/WEBP;BASE64,UklGRgAAAABXRUJQ', null],
    ['no text', undefined, NOT_AN_IMAGE],
    ['a data URL of another type', 'data:image/svg+xml;base64,PHN2Zz4=', NOT_AN_IMAGE],
    ['a link', 'https://example.invalid/a.png', NOT_AN_IMAGE],
    ['Base64 with a line break', 'data:image/png;base64,iVBO\nRw0K', NOT_AN_IMAGE],
    ['Base64 not padded to four', 'data:image/png;base64,iVBORw0KG', NOT_AN_IMAGE],
    ['nothing after the comma', 'data:image/png;base64,', NOT_AN_IMAGE]
  ])('%s', (_, url, problem) => {
    expect(attachProblem(url, [])).toBe(problem);
  });

  it('a picture over the host\'s 5 MiB of Base64 is refused with its size; one at the bound is taken', () => {
    const at = `data:image/png;base64,${'A'.repeat(MAX_IMAGE_BASE64)}`;
    expect(attachProblem(at, [])).toBeNull();
    const over = `data:image/png;base64,${'A'.repeat(MAX_IMAGE_BASE64 + 4)}`;
    expect(attachProblem(over, [])).toBe('Der Screenshot ist zu groß zum Anhängen (etwa 3,8 MiB, höchstens 3,75 MiB pro Bild).');
  });
});

describe('the composer\'s pictures', () => {
  it('takes five, refuses a sixth and a repeat with a notice, and a removal makes room again', () => {
    for (const t of ['AAAA', 'BBBB', 'CCCC', 'DDDD', 'EEEE']) expect(attachImage(png(t))).toBe(true);
    expect(attachImage(png('CCCC'))).toBe(false);
    expect(get(attachNotice)).toBe(ALREADY_ATTACHED);
    expect(attachImage(png('FFFF'))).toBe(false);
    expect(get(attachNotice)).toBe(TOO_MANY);
    expect(urls()).toEqual(['AAAA', 'BBBB', 'CCCC', 'DDDD', 'EEEE'].map(png));

    removeImage(get(composerImages)[1].id);
    expect(get(attachNotice)).toBe('');
    expect(attachImage(png('FFFF'))).toBe(true);
    expect(urls()).toEqual(['AAAA', 'CCCC', 'DDDD', 'EEEE', 'FFFF'].map(png));
  });

  it('pictures taken for a send come back before those attached meanwhile; more than five block the send', () => {
    for (const t of ['AAAA', 'BBBB', 'CCCC']) attachImage(png(t));
    const taken = takeImages();
    expect(urls()).toEqual([]);
    for (const t of ['BBBB', 'DDDD', 'EEEE', 'FFFF']) attachImage(png(t));
    restoreImages(taken);
    expect(urls()).toEqual(['AAAA', 'BBBB', 'CCCC', 'DDDD', 'EEEE', 'FFFF'].map(png));
    expect(sendProblem(get(composerImages))).toBe('Höchstens 5 Bilder pro Nachricht, angehängt sind 6. Bitte entferne 1.');
    removeImage(get(composerImages)[0].id);
    expect(sendProblem(get(composerImages))).toBeNull();
  });
});
