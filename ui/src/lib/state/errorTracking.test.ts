import { afterEach, describe, expect, it, vi } from 'vitest';
import { errorHash } from './errorTracking';
import { freshPage, get, settle } from '../../../test/page';

describe('errorHash', () => {
  it.each([
    ['abc', 'err_22ci'],
    ['', 'err_0'],
    [' \t', 'err_0'],
    // Its hash is the smallest 32-bit value: the magnitude 2147483648 is used.
    ['polygenelubricants', 'err_zik0zk']
  ])('%j → %s', (text, hash) => {
    expect(errorHash(text)).toBe(hash);
  });

  it.each([
    ['paths', 'ENOENT: no such file, open /home/a/x.ts', 'ENOENT: no such file, open /tmp/b.rs'],
    ['digit runs', 'exit code 1 after 20 s', 'exit code 127 after 3 s'],
    ['first two UUID groups', 'task 1a2b3c4d-ABCD failed', 'task ffffeeee-0000 failed'],
    ['white space and case', 'Permission  Denied\n', 'permission denied'],
    [
      'text after character 200',
      'x'.repeat(200) + ' first tail',
      'x'.repeat(200) + ' a different tail'
    ]
  ])('texts differing only in %s agree', (_, a, b) => {
    expect(errorHash(a)).toBe(errorHash(b));
  });

  it('keeps the later UUID groups apart: their letters stay, their digits are masked', () => {
    const id = (tail: string) => `run 12345678-1234-${tail} broke`;
    expect(errorHash(id('abcd-1111'))).toBe(errorHash(id('abcd-2222')));
    expect(errorHash(id('abcd-1111'))).not.toBe(errorHash(id('efab-1111')));
  });

  it('tells different errors apart', () => {
    expect(errorHash('command not found')).not.toBe(errorHash('permission denied'));
    expect(errorHash('abc')).toMatch(/^err_[0-9a-z]{1,6}$/);
  });
});

describe('trackToolError', () => {
  afterEach(() => vi.restoreAllMocks());

  it('files the third occurrence as an automatic pattern', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const { host, stores } = await freshPage({
      script: { track_error: [3, null], auto_save_error_pattern: 7 }
    });
    const { trackToolError } = await import('./errorTracking');
    const output = 'bash: foo: command not found\n' + 'y'.repeat(1200);
    await trackToolError(output, 'Bash');
    await settle();

    const hash = errorHash(output);
    const excerpt = output.slice(0, 1000);
    expect(host.calls.slice(0, 3)).toEqual([
      { cmd: 'track_error', args: { errorHash: hash, errorMessage: excerpt, tool: 'Bash' } },
      {
        cmd: 'auto_save_error_pattern',
        args: { errorHash: hash, errorMessage: excerpt, tool: 'Bash', occurrenceCount: 3 }
      },
      { cmd: 'set_error_kb_pattern', args: { errorHash: hash, kbPatternId: 7 } }
    ]);
    const events = get(stores.monitorEvents);
    expect(events.map((e) => [e.type, e.summary])).toEqual([['hook', 'Auto-Pattern erstellt: KB #7 (3x Bash)']]);
    expect(events[0].details).toEqual({ errorHash: hash, kbId: 7, occurrenceCount: 3, tool: 'Bash' });
    expect(host.commands().at(-1)).toBe('save_monitor_event');
  });

  it.each([
    ['a pattern is already stored', { track_error: [4, 7] }, ['track_error']],
    ['below the threshold', { track_error: [2, null] }, ['track_error']],
    ['the count fails', { track_error: { $reject: 'db gone' } }, ['track_error']],
    [
      'saving the pattern fails',
      { track_error: [3, null], auto_save_error_pattern: { $reject: 'kb down' } },
      ['track_error', 'auto_save_error_pattern']
    ]
  ])('saves nothing when %s, and never throws', async (_, script, expected) => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {});
    const { host, stores } = await freshPage({ script });
    const { trackToolError } = await import('./errorTracking');
    await expect(trackToolError('boom', 'Bash')).resolves.toBeUndefined();
    expect(host.commands()).toEqual(expected);
    expect(get(stores.monitorEvents)).toEqual([]);
    if ('$reject' in Object.values(script).at(-1)!) expect(debug).toHaveBeenCalledWith('Fehler-Tracking fehlgeschlagen:', expect.anything());
  });
});
