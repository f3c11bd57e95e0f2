import { describe, expect, it } from 'vitest';
import { defaultSessionTitle, folderName, formatCost, projectDirProblem, relativeTime, shortPath } from './sessionFormat';

const NOW = new Date(2026, 2, 10, 12, 0, 0).getTime();
const ago = (ms: number) => new Date(NOW - ms).toISOString();

describe('session list forms', () => {
  it.each([
    [30_000, 'gerade eben'],
    [90_000, 'vor 1 Min'],
    [59 * 60_000, 'vor 59 Min'],
    [5 * 3_600_000 + 59 * 60_000, 'vor 5 Std'],
    [30 * 3_600_000, 'gestern'],
    [3 * 86_400_000, '07.03.'],
    [-3_600_000, 'gerade eben']
  ])('relativeTime %d ms ago → %s', (ms, text) => {
    expect(relativeTime(ago(ms), NOW)).toBe(text);
  });

  it('an older date reads as the German locale writes day and month', () => {
    for (const d of [new Date(2026, 0, 1, 0, 0), new Date(2025, 11, 31, 23, 59), new Date(2024, 8, 9, 12), new Date(2026, 1, 28, 6)])
      expect(relativeTime(d.toISOString(), NOW)).toBe(d.toLocaleDateString('de-DE', { day: '2-digit', month: '2-digit' }));
  });

  it.each([
    [0, ''],
    [0.004, '0.4¢'],
    [1.5, '1,50$'],
    [2.345, '2,35$']
  ])('formatCost %d → %s', (usd, text) => expect(formatCost(usd)).toBe(text));

  it.each([
    ['/mnt/x', '/mnt/x'],
    ['/a/b/c', '.../c'],
    ['relative/dir', 'relative/dir'],
    ['', '']
  ])('shortPath %s → %s', (path, text) => expect(shortPath(path)).toBe(text));

  it('names an untitled session and a picked folder', () => {
    expect(defaultSessionTitle(new Date(2025, 2, 1))).toBe('Session 1.3.2025');
    expect(folderName('/mnt/data/alpha/')).toBe('alpha');
    expect(folderName('/mnt/data/alpha')).toBe('alpha');
    expect(folderName('///')).toBe('');
  });
});

describe('project folder', () => {
  it.each([
    ['/home/u/app', false],
    ['/home/u/app.git', false],
    ['/home/u/.github', false],
    ['/home/u/app/.git', true],
    ['/home/u/app/.git/', true],
    ['/home/u/app/.git/hooks', true]
  ])('%s refused: %s', (path, refused) => {
    const problem = projectDirProblem(path);
    expect(problem !== null).toBe(refused);
    if (problem)
      expect(problem).toBe(`Kein Projektordner: ${path} ist ein .git-Ordner oder liegt in einem. Bitte den Ordner des Projekts selbst wählen.`);
  });
});
