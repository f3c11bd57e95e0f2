import { describe, expect, it } from 'vitest';
import { SilenceDetector, prepareSpeech, rms } from './speech';

describe('prepareSpeech', () => {
  const words = (n: number) => 'x'.repeat(n);
  it.each([
    ['fenced code across lines, shortest match', 'Vorher ```js\nlet a;\n``` Mitte ```b``` Ende', 'Vorher Mitte Ende'],
    ['inline code leaves no gap of its own', 'a`b`c', 'ac'],
    ['markup runs and links', '## **Fett** ~weg~ _kursiv_ siehe https://a.b/c_d#x und http://e.f.', 'Fett weg kursiv siehe und'],
    ['markup inside a link goes with it', 'Link: https://a.b/**x**y danach', 'Link: danach'],
    ['only a code block', '```\nnur Code\n```', ''],
    ['700 characters, last full stop at 450', `${words(450)}.${words(249)}`, `${words(450)}.`],
    ['700 characters, last full stop at 150', `${words(150)}.${words(549)}`, `${words(150)}.${words(449)}…`],
    ['exactly 600 characters stay whole', words(600), words(600)]
  ])('%s', (_name, input, spoken) => {
    expect(prepareSpeech(input)).toBe(spoken);
  });
});

describe('SilenceDetector', () => {
  // Feeds [level, ms] frames and returns the time at which the recording ends.
  function endsAt(frames: [number, number][], minRecordingMs = 0): number | null {
    const d = new SilenceDetector(1000, minRecordingMs);
    for (const [level, t] of frames) if (d.frame(level, t)) return t;
    return null;
  }
  const quiet = (from: number, to: number, step = 100): [number, number][] =>
    Array.from({ length: (to - from) / step + 1 }, (_, i) => [0.01, from + i * step]);

  it('ends only after more than 1800 ms below 0.03; a frame at 0.03 starts the quiet stretch over', () => {
    expect(endsAt(quiet(1000, 2800))).toBeNull();
    expect(endsAt(quiet(1000, 3000))).toBe(2900);
    expect(endsAt([...quiet(1000, 2500), [0.03, 2600], ...quiet(2700, 4600)])).toBe(4600);
    expect(endsAt(quiet(1000, 3000), 1950)).toBe(3000);
  });

  it('tells whether any frame reached the speech level', () => {
    const d = new SilenceDetector(0);
    d.frame(0.029, 10);
    expect(d.heardSpeech).toBe(false);
    d.frame(0.03, 20);
    d.frame(0, 30);
    expect(d.heardSpeech).toBe(true);
  });

  it('measures the root mean square of a frame', () => {
    expect(rms([0.5, -0.5, 0.5, -0.5])).toBe(0.5);
    expect(rms(new Float32Array([3, 4, 0, 0]))).toBe(2.5);
    expect(rms([])).toBe(0);
  });
});
