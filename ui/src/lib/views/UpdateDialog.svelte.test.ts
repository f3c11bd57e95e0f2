import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { tick } from 'svelte';
import UpdateDialog, { formatBytes } from './UpdateDialog.svelte';
import { installMockHost, type MockHost, type ScriptEntry } from '../../../test/mockHost.js';
import { updateCheckManual, updateDialogOpen } from '$lib/updateStores';

let host: MockHost;

const offer = {
  available: true,
  current_version: '20260502-2250',
  latest_version: '20260502-2251',
  release_notes: 'Neu:\n- <b>fett</b>',
  download_url: 'https://h/api/packages/o/generic/tallowick/latest/T.AppImage',
  download_size: null,
  sha256: 'ab',
  bundle_url: null,
  bundle_sha256: null
};
const current = { ...offer, available: false, latest_version: '20260502-2250', release_notes: null };
const failedCheck = {
  ...offer,
  available: false,
  latest_version: null,
  release_notes: 'Update-Check fehlgeschlagen (Netzwerk): Connection refused',
  download_url: null,
  sha256: null
};

async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
  await tick();
}

async function mount(script: Record<string, ScriptEntry>) {
  host = installMockHost(window, { script });
  const view = render(UpdateDialog);
  await settle();
  return view;
}

const dialog = () => screen.queryByRole('dialog');
const text = () => (dialog()?.textContent ?? '').replace(/\s+/g, ' ').trim();

beforeEach(() => {
  vi.useFakeTimers();
  updateDialogOpen.set(false);
  updateCheckManual.set(false);
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('silent check', () => {
  it('opens only for a newer version, 3 s after the start', async () => {
    await mount({ check_for_update: offer });
    await settle(2900);
    expect(host.commands()).not.toContain('check_for_update');
    await settle(100);
    expect(host.commands().filter((c) => c === 'check_for_update')).toHaveLength(1);
    expect(screen.getByRole('heading').textContent).toBe('Update verfuegbar');
    expect(text()).toContain('v20260502-2250 → v20260502-2251');
    expect(text()).toContain('Aenderungen:');
    // Release notes are plain text: markup shows as its characters, line feeds stay.
    expect(dialog()?.querySelector('.notes-text')?.textContent).toBe('Neu:\n- <b>fett</b>');
    expect(dialog()?.querySelector('b')).toBeNull();
  });

  it.each([
    ['nothing newer', { check_for_update: current }],
    ['a failed check answer', { check_for_update: failedCheck }],
    ['a rejected command', { check_for_update: { $reject: 'Manifest-JSON-Fehler: x' } }]
  ])('shows nothing for %s', async (_, script) => {
    await mount(script);
    await settle(3000);
    expect(dialog()).toBeNull();
    expect(get(updateDialogOpen)).toBe(false);
  });
});

describe('manual check', () => {
  it('shows "Aktuell" when nothing is newer', async () => {
    await mount({ check_for_update: current });
    updateCheckManual.set(true);
    await settle();
    expect(get(updateCheckManual)).toBe(false);
    expect(screen.getByRole('heading').textContent).toBe('Aktuell');
    expect(text()).toContain('Du verwendest bereits die neueste Version: v20260502-2250');
    await fireEvent.click(screen.getByText('OK'));
    expect(dialog()).toBeNull();
  });

  it.each([
    ['a network failure answer', failedCheck, 'Update-Check fehlgeschlagen (Netzwerk): Connection refused'],
    ['a rejected command', { $reject: 'Manifest-JSON-Fehler: kaputt' }, 'Manifest-JSON-Fehler: kaputt']
  ])('shows the failed-check view with the reason for %s', async (_, answer, reason) => {
    await mount({ check_for_update: answer });
    updateCheckManual.set(true);
    await settle();
    expect(screen.getByRole('heading').textContent).toBe('Update-Check fehlgeschlagen');
    expect(dialog()?.querySelector('.error')?.textContent).toBe(reason);
    await fireEvent.click(screen.getByText('Schliessen'));
    expect(dialog()).toBeNull();
  });
});

describe('download and install', () => {
  async function offered(script: Record<string, ScriptEntry>) {
    await mount({ check_for_update: offer, ...script });
    await settle(3000);
  }

  it('shows progress, then the ready view, then preparing with the restart', async () => {
    let finish: (v: string) => void = () => {};
    await offered({ download_update: () => new Promise<string>((r) => (finish = r)) });
    await fireEvent.click(screen.getByText('Jetzt aktualisieren'));
    expect(host.calls.at(-1)?.args).toEqual({ downloadUrl: offer.download_url, expectedSha256: 'ab' });
    expect((screen.getByText('Wird heruntergeladen...') as HTMLButtonElement).disabled).toBe(true);
    host.emit('update-progress', { downloaded: 1572864, total: 3145728, percent: 50 });
    await settle();
    expect(text()).toContain('1.5 MB / 3.0 MB (50%)');
    expect((dialog()?.querySelector('.fill') as HTMLElement).style.width).toBe('50%');
    host.emit('update-progress', { downloaded: 512, total: 0, percent: 0 });
    await settle();
    expect(text()).toContain('512 B geladen...');

    finish('/cache/T.AppImage');
    await settle(599);
    expect(screen.queryByText('Update bereit')).toBeNull();
    await settle(1);
    expect(screen.getByRole('heading').textContent).toBe('Update bereit');
    expect(text()).toContain('✔');
    expect(text()).toContain('Update wurde heruntergeladen und verifiziert.');

    await fireEvent.click(screen.getByText('Jetzt installieren'));
    expect(host.commands().slice(-1)).toEqual(['apply_update']);
    expect(host.calls.at(-1)?.args).toEqual({ updatePath: '/cache/T.AppImage' });
    host.emit('update-preparing', null);
    await settle();
    expect(screen.getByRole('heading').textContent).toBe('Update wird vorbereitet...');
    expect(text()).toContain('Bitte nicht schliessen...');
    expect(screen.queryByLabelText('Schliessen')).toBeNull();
    await fireEvent.click(screen.getByTestId('update-overlay'));
    expect(dialog()).not.toBeNull();
    expect(get(updateDialogOpen)).toBe(true);
  });

  it('runs the bundle update first and stops on its failure', async () => {
    const withBundle = { ...offer, bundle_url: 'https://h/b.tar.gz', bundle_sha256: 'cd' };
    await mount({
      check_for_update: withBundle,
      download_update: '/cache/bin',
      apply_bundle_update: { $reject: 'Bundle abgelehnt: unsicherer Eintrag ../x' }
    });
    await settle(3000);
    await fireEvent.click(screen.getByText('Jetzt aktualisieren'));
    await settle(600);
    await fireEvent.click(screen.getByText('Jetzt installieren'));
    await settle();
    expect(host.commands()).toContain('apply_bundle_update');
    expect(host.calls.find((c) => c.cmd === 'apply_bundle_update')?.args).toEqual({
      bundleUrl: 'https://h/b.tar.gz',
      expectedSha256: 'cd'
    });
    expect(host.commands()).not.toContain('apply_update');
    expect(screen.getByRole('heading').textContent).toBe('Update verfuegbar');
    expect(dialog()?.querySelector('.error')?.textContent).toBe('Bundle abgelehnt: unsicherer Eintrag ../x');
  });

  it('"Spaeter" in the ready view closes; opening again shows the offer', async () => {
    await offered({ download_update: '/cache/T.AppImage' });
    await fireEvent.click(screen.getByText('Jetzt aktualisieren'));
    await settle(600);
    await fireEvent.click(screen.getByText('Spaeter'));
    expect(dialog()).toBeNull();
    updateDialogOpen.set(true);
    await settle();
    expect(screen.getByRole('heading').textContent).toBe('Update verfuegbar');
    expect(screen.getByText('Jetzt aktualisieren')).toBeTruthy();
  });

  it('a failed download keeps the offer with the error', async () => {
    await offered({ download_update: { $reject: 'SHA256-Mismatch: erwartet ab, berechnet cd' } });
    await fireEvent.click(screen.getByText('Jetzt aktualisieren'));
    await settle();
    expect(screen.getByRole('heading').textContent).toBe('Update verfuegbar');
    expect(dialog()?.querySelector('.error')?.textContent).toBe('SHA256-Mismatch: erwartet ab, berechnet cd');
    await fireEvent.click(screen.getByTestId('update-overlay'));
    expect(dialog()).toBeNull();
  });
});

it('formats byte counts', () => {
  expect([0, 1023, 1024, 1536, 1048575, 1048576, 3145728].map(formatBytes)).toEqual([
    '0 B',
    '1023 B',
    '1.0 KB',
    '1.5 KB',
    '1024.0 KB',
    '1.0 MB',
    '3.0 MB'
  ]);
});
