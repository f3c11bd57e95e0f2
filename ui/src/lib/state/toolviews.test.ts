import { describe, expect, it } from 'vitest';
import {
  auditAge,
  auditCategoryIcon,
  auditValue,
  checkVerdict,
  cut,
  hasChange,
  knowledgeIcon,
  parseTimestamp,
  riskClass,
  riskIcon,
  shortDate,
  type AuditEntry
} from './toolviews';

describe('cut', () => {
  const a = (n: number) => 'a'.repeat(n);
  it.each([
    [a(60), 60, a(60)],
    [a(61), 60, a(60) + '...'],
    [a(100), 100, a(100)],
    [a(101), 100, a(100) + '...'],
    [a(150), 150, a(150)],
    [a(151), 150, a(150) + '...'],
    // An emoji is two UTF-16 units: whole when it ends at the limit, left out when the cut would split it.
    [a(58) + '😀', 60, a(58) + '😀'],
    [a(59) + '😀', 60, a(59) + '...'],
    [a(98) + '😀x', 100, a(98) + '😀...'],
    [a(149) + '😀', 150, a(149) + '...'],
    ['', 60, ''],
    [null, 60, '']
  ])('%#', (text, n, shown) => {
    expect(cut(text, n)).toBe(shown);
  });
});

describe('times', () => {
  it('reads the blank form by its parts as local time, zoned texts as they say, and gives null for the rest', () => {
    expect(parseTimestamp('2024-03-05 07:08:09')?.getTime()).toBe(new Date(2024, 2, 5, 7, 8, 9).getTime());
    expect(parseTimestamp('2024-03-05T07:08:09')?.getTime()).toBe(new Date(2024, 2, 5, 7, 8, 9).getTime());
    expect(parseTimestamp('2024-03-05')?.getTime()).toBe(new Date(2024, 2, 5).getTime());
    expect(parseTimestamp('2024-03-05T07:08:09.5+02:00')?.toISOString()).toBe('2024-03-05T05:08:09.500Z');
    expect([parseTimestamp('gestern'), parseTimestamp(null), parseTimestamp(42)]).toEqual([null, null, null]);
  });

  it.each([
    ['2024-03-05 07:08:09', '05.03.24'],
    ['2024-12-31 23:59:59', '31.12.24'],
    ['kaputt', 'kaputt'],
    [null, '']
  ])('short date of %j is %j', (text, shown) => {
    expect(shortDate(text)).toBe(shown);
  });

  const now = new Date(2026, 2, 6, 12, 0, 0).getTime();
  const ago = (ms: number) => new Date(now - ms).toISOString();
  it.each([
    [ago(59_000), 'gerade eben'],
    [ago(-5_000), 'gerade eben'],
    [ago(60_000), 'vor 1 Min'],
    [ago(59 * 60_000 + 59_000), 'vor 59 Min'],
    [ago(61 * 60_000), 'vor 1 Std'],
    [ago(23 * 3_600_000 + 3_599_000), 'vor 23 Std'],
    [ago(25 * 3_600_000), '5.3.2026'],
    ['2026-03-01 08:00:00', '1.3.2026'],
    ['unlesbar', 'unlesbar']
  ])('age of %s', (timestamp, shown) => {
    expect(auditAge(timestamp, now)).toBe(shown);
  });
});

describe('icons and verdicts', () => {
  it('knowledge, risk and audit icons fall back for unknown texts', () => {
    const k = ['dolibarr', 'fints', 'ids', 'pattern', 'projekt', 'setup', 'misc', 'constructor', null].map(knowledgeIcon);
    expect(k).toEqual(['📊', '🏦', '🔗', '📋', '📁', '⚙️', '📦', '📦', '📦']);
    const r = ['safe', 'moderate', 'critical', 'blocked', 'toString', undefined].map((x) => [riskIcon(x), riskClass(x)]);
    expect(r).toEqual([
      ['🟢', 'risk-safe'], ['🟡', 'risk-moderate'], ['🔴', 'risk-critical'], ['⛔', 'risk-blocked'], ['⚪', ''], ['⚪', '']
    ]);
    expect(['guard_rail', 'guardrail', 'hook', 'skill', 'unbekannt'].map(auditCategoryIcon)).toEqual(['🛡️', '🛡️', '🪝', '🎯', '📦']);
  });

  it.each([
    [{ allowed: true, needs_confirmation: false, risk: 'safe' }, '🟢 SAFE — Erlaubt'],
    [{ allowed: false, needs_confirmation: true, risk: 'critical' }, '🔴 CRITICAL — Bestätigung nötig'],
    [{ allowed: false, matched_rule: 'x', risk: 'moderate' }, '🟡 MODERATE — Blockiert'],
    [{ allowed: false, reason: 'Blockiert', risk: 'blocked' }, '⛔ BLOCKED — Blockiert'],
    [{ allowed: 'yes' }, '⚪  — Blockiert']
  ])('verdict %#', (answer, shown) => {
    expect(checkVerdict(answer)).toBe(shown);
  });
});

describe('audit values', () => {
  it.each([
    [false, true, 'false', 'true'],
    [0, 5, '0', '5'],
    ['', 'x', '', 'x'],
    ['abc', { k: [1, 'zwei'] }, 'abc', '{"k":[1,"zwei"]}'],
    ['"quoted"', [null], '"quoted"', '[null]']
  ])('%j → %j', (oldValue, newValue, oldShown, newShown) => {
    const e = { old_value: oldValue, new_value: newValue } as AuditEntry;
    expect([hasChange(e), auditValue(oldValue), auditValue(newValue)]).toEqual([true, oldShown, newShown]);
  });

  it('hides the change when either side is null or absent', () => {
    const cases = [{ old_value: null, new_value: 'x' }, { old_value: 'x', new_value: null }, { new_value: 'x' }, {}];
    expect(cases.map((c) => hasChange(c as AuditEntry))).toEqual([false, false, false, false]);
  });
});
