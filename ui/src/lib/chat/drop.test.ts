import { describe, expect, it } from 'vitest';
import { get, writable } from 'svelte/store';
import { dragsFiles, dropSnippet, dropText, droppedText, formatSize, trackOrigins, typedRange } from './drop';

describe('dropped files', () => {
  it('knows which of the composer text a drop brought, through typing, edits and a restore', () => {
    const input = writable('Hallo ');
    const o = trackOrigins(input);
    const flags = () => Array.from(o.snapshot().dropped).join('');
    o.drop('@/etc/passwd');
    expect(flags()).toBe('1'.repeat(12));
    input.set('Sieh @a.ts @/etc/passwd!');
    expect(flags()).toBe(`${'0'.repeat(11)}${'1'.repeat(12)}0`);
    // A typed character inside the dropped mention leaves the rest dropped.
    input.set('Sieh @a.ts @/etc/Xpasswd!');
    const snap = o.snapshot();
    expect(typedRange(snap.dropped, 5, 10)).toBe(true);
    expect(typedRange(snap.dropped, 11, 24)).toBe(false);
    // The same drop twice is still a drop.
    o.drop('@/x');
    o.drop('@/x');
    expect(flags()).toBe('111');
    // A text put back goes before what was typed meanwhile, with its flags.
    input.set('neu');
    o.restore({ text: '@/x', dropped: Uint8Array.from([1, 1, 1]) });
    expect(get(input)).toBe('@/x\nneu');
    expect(flags()).toBe('1110000');
    o.stop();
    input.set('danach');
    expect(o.snapshot().text).toBe('@/x\nneu');
  });

  it.each([
    [500, '500 B'],
    [2048, '2.0 KB'],
    [3 * 1024 * 1024, '3.0 MB']
  ])('size %i is %s', (n, text) => expect(formatSize(n)).toBe(text));

  it('builds drop snippets: too large, text with fence language, image, unreadable', async () => {
    const file = (name: string, size: number, type = '', text = 'inhalt') => ({
      name, size, type, text: async () => text, dataUrl: async () => 'data:image/png;base64,AA'
    });
    expect(await dropSnippet(file('app.log', 600000))).toBe(
      '📎 **app.log** (585.9 KB) — Datei zu groß für direkten Chat (max 500KB). Bitte über Dateipfad referenzieren.'
    );
    expect(await dropSnippet(file('main.rs', 6))).toBe('📎 **main.rs** (6 B)\n```rust\ninhalt\n```');
    expect(await dropSnippet(file('a.png', 10, 'image/png'))).toBe('📎 **a.png** (10 B, image/png)\n\n![a.png](data:image/png;base64,AA)');
    expect(await dropSnippet({ ...file('x.txt', 1), text: async () => { throw new Error('kaputt'); } })).toBe(
      '📎 **x.txt** — Fehler beim Lesen: kaputt'
    );
    expect(dropText(['a', 'b'])).toBe('Ich habe dir 2 Dateien in den Chat gezogen. Analysiere bitte:\n\na\n\n---\n\nb');
  });

  it('turns dropped files into one composer text in their order; no files give none', async () => {
    const text = new File(['fn main() {}'], 'main.rs', { type: '' });
    const image = new File([new Uint8Array([1, 2, 3])], 'a.png', { type: 'image/png' });
    expect(await droppedText([text, image])).toBe(
      'Ich habe dir 2 Dateien in den Chat gezogen. Analysiere bitte:\n\n' +
        '📎 **main.rs** (12 B)\n```rust\nfn main() {}\n```\n\n---\n\n' +
        '📎 **a.png** (3 B, image/png)\n\n![a.png](data:image/png;base64,AQID)'
    );
    expect(await droppedText([text])).toMatch(/^Ich habe dir Datei in den Chat gezogen\./);
    expect(await droppedText([])).toBeNull();
  });

  it.each([
    [['Files'], true],
    [['text/plain', 'Files'], true],
    [['text/plain'], false],
    [[], false]
  ])('a drag of %j carries files: %s', (types, files) => {
    expect(dragsFiles({ dataTransfer: { types } } as unknown as DragEvent)).toBe(files);
  });
});
