import { describe, expect, it } from 'vitest';
import { rowIcon, rowLabel, rowValue, stickyEntry, tokenEstimate, type StickyForm } from './stickyContext';

const form = (type: StickyForm['type'], key: string, value: string, priority = 2): StickyForm => ({ type, key, value, priority });

describe('sticky context entries', () => {
  it.each([
    [form('rule', '', 'nie pushen'), { key: 'rule:1700000000000', value: 'nie pushen', priority: 2 }],
    [form('rule', 'keine-force-push', ' mit Blanks '), { key: 'rule:keine-force-push', value: ' mit Blanks ', priority: 2 }],
    [form('user_info', 'ignoriert', 'Jorin', 1), { key: 'user_info', value: 'Jorin', priority: 1 }],
    [
      form('cred', 'nas', '192.168.1.20'),
      { key: 'cred:nas', value: '{"name":"nas","host":"192.168.1.20","db_or_path":null,"inject_pattern":null}', priority: 2 }
    ],
    [form('cred', '', 'h'), { key: 'cred:default', value: '{"name":"Unbenannt","host":"h","db_or_path":null,"inject_pattern":null}', priority: 2 }],
    [
      form('project', '', 'Werkstatt'),
      { key: 'project:current', value: '{"id":"default","name":"Werkstatt","current_phase":null,"working_dir":null}', priority: 2 }
    ]
  ])('%j is stored as %j', (f, row) => expect(stickyEntry(f, 1700000000000)).toEqual(row));

  it.each([
    ['user_info', 'x', '👤', 'User-Info', 'x'],
    ['rule:1700000000000', 'Regel', '⚠️', '1700000000000', 'Regel'],
    ['cred:nas', '{"name":"nas","host":"10.0.0.2","db_or_path":null}', '🔑', 'nas', '10.0.0.2'],
    ['cred:db', '{"host":"10.0.0.2","db_or_path":"kunden"}', '🔑', 'db', '10.0.0.2 / kunden'],
    ['cred:raw', 'kein json', '🔑', 'raw', 'kein json'],
    ['project:current', '{"name":"Werkstatt","current_phase":"Planung"}', '📁', 'current', 'Werkstatt (Planung)'],
    ['sonstiges', 'v'.repeat(150), '📌', 'sonstiges', `${'v'.repeat(100)}...`],
    ['rule:lang', 'w'.repeat(100), '⚠️', 'lang', 'w'.repeat(100)]
  ])('row %s shows icon, label and value', (key, value, icon, label, shown) => {
    expect([rowIcon(key), rowLabel(key), rowValue(key, value)]).toEqual([icon, label, shown]);
  });

  it('estimates tokens as the length over four, rounded up', () => {
    expect([tokenEstimate(''), tokenEstimate('abcd'), tokenEstimate('abcde')]).toEqual([0, 1, 2]);
  });
});
