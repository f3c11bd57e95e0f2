import { describe, expect, it } from 'vitest';
import { commandBadge, modelIcon, priceText, visibleSections } from './settingsModel';

const data = {
  models: [
    { id: 'opus', name: 'Claude Opus', description: '' },
    { id: 'haiku', name: 'Claude Haiku', description: '' }
  ],
  commands: [
    { name: 'review', description: 'Code prüfen', category: 'builtin', source: 'builtin' },
    { name: 'deploy', description: 'Ausrollen', category: 'custom', source: '/home/u/.claude/commands/deploy.md' }
  ],
  hooks: [{ event: 'PreToolUse', name: 'guard-check', description: '', enabled: true }]
};
const shown = (search: string, category: Parameters<typeof visibleSections>[1] = 'general') =>
  [...visibleSections(search, category, data)].sort();

describe('settings search', () => {
  it.each([
    ['font', ['font']],
    ['FONT', ['font']],
    ['über', ['about']],
    ['sprache', ['voice']],
    ['handl', ['mode']],
    ['haiku', ['model']],
    ['ausroll', ['commands']],
    ['pretool', ['hooks']],
    ['permissions', ['permissions']],
    ['zzz-nichts', []]
  ])('"%s" shows %j', (search, sections) => expect(shown(search)).toEqual(sections));

  it('shows the chosen category without a search, the look section only then', () => {
    expect(shown('', 'general')).toEqual(['look', 'mode']);
    expect(shown('', 'appearance')).toEqual(['font']);
    expect(shown('darstellung')).toEqual(['font']);
  });

  it('names models, prices and command kinds', () => {
    expect([modelIcon('haiku'), modelIcon('sonnet'), modelIcon('opus'), modelIcon('llama')]).toEqual(['🐦', '📝', '🎭', '🤖']);
    expect([priceText(0.25), priceText(75)]).toEqual(['$0.25/1M', '$75.00/1M']);
    expect(commandBadge('skill')).toEqual({ icon: '⚡', label: 'Skill' });
    expect(commandBadge('plugin')).toEqual({ icon: '📄', label: 'plugin' });
  });
});
