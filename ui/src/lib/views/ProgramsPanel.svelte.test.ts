import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import ProgramsPanel from './ProgramsPanel.svelte';
import { installMockHost, type MockHost } from '../../../test/mockHost.js';

const ACTIONS = [
  { id: 'dolphin', name: 'Dolphin öffnen', icon: '📁', category: 'Dateimanager', description: 'Dolphin …' },
  { id: 'dolphin_path', name: 'Dolphin (Pfad)', icon: '📂', category: 'Dateimanager', description: 'Pfad …' },
  { id: 'notify', name: 'Benachrichtigung', icon: '🔔', category: 'System', description: 'Notification …' }
];

let host: MockHost;
let emitted: { event: string; payload: unknown }[];

// Lets answered promises and their follow-ups run.
const settle = () => vi.advanceTimersByTimeAsync(0);

async function open(script: Record<string, unknown> = {}) {
  host = installMockHost(window, {
    script: {
      xvfb_status: { running: false, display_num: 1, pid: null, resolution: '1920x1080x24' },
      playwright_info: { available: true, hint: 'Hinweis' },
      dbus_list_actions: ACTIONS,
      ...script
    }
  });
  emitted = [];
  host.answer('plugin:event|emit', (args: Record<string, any>) => {
    emitted.push({ event: args.event, payload: args.payload });
    return null;
  });
  const view = render(ProgramsPanel);
  await settle();
  return view;
}

const tab = (name: string) => fireEvent.click(screen.getByRole('tab', { name }));
const count = (cmd: string) => host.commands().filter((c) => c === cmd).length;

beforeEach(() => {
  vi.useFakeTimers();
  for (const level of ['log', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('ProgramsPanel', () => {
  it('asks for the display, the browser hint and the actions once; section tabs call nothing', async () => {
    await open();
    expect(host.commands()).toEqual(['xvfb_status', 'playwright_info', 'dbus_list_actions']);
    expect(screen.getByTitle('Dolphin …').textContent).toContain('Dolphin öffnen');
    for (const name of ['🎭 Playwright', '🔌 D-Bus', '🖥️ Xvfb', '⚡ Aktionen']) await tab(name);
    expect(host.commands()).toHaveLength(3);
    await tab('🎭 Playwright');
    expect(screen.getByText('✅ MCP-Server konfiguriert')).toBeTruthy();
  });

  it('shows each action outcome in the result line for 3 s', async () => {
    await open({
      dbus_run_action: (args: Record<string, any>) => {
        if (args.actionId === 'dolphin_path') throw new Error('Pfad-Argument fehlt');
        if (args.actionId === 'notify') return { success: true, stdout: '', stderr: '', exit_code: 0 };
        return { success: false, stdout: '', stderr: '', exit_code: 3 };
      }
    });
    await fireEvent.click(screen.getByText('Dolphin (Pfad)'));
    await settle();
    expect(host.calls.at(-1)).toEqual({ cmd: 'dbus_run_action', args: { actionId: 'dolphin_path', arg: null } });
    expect(screen.getByRole('status').textContent).toBe('❌ Pfad-Argument fehlt');
    await vi.advanceTimersByTimeAsync(2999);
    expect(screen.queryByRole('status')).toBeTruthy();
    await vi.advanceTimersByTimeAsync(1);
    expect(screen.queryByRole('status')).toBeNull();

    await fireEvent.click(screen.getByText('Benachrichtigung'));
    await settle();
    expect(screen.getByRole('status').textContent).toBe('✅ Erfolgreich');
    await fireEvent.click(screen.getByText('Dolphin öffnen'));
    await settle();
    expect(screen.getByRole('status').textContent).toBe('❌ Fehler');
  });

  it('takes a screenshot and sends it to the chat', async () => {
    let finish: (v: string) => void = () => {};
    await open({ capture_screenshot: () => new Promise<string>((r) => (finish = r)) });
    await fireEvent.click(screen.getByText('🖥️ Ganzer Bildschirm'));
    expect(host.calls.at(-1)).toEqual({ cmd: 'capture_screenshot', args: { region: false } });
    const first = screen.getByText('⏳ Auswählen...') as HTMLButtonElement;
    expect(first.disabled).toBe(true);
    expect((screen.getByText('🖥️ Ganzer Bildschirm') as HTMLButtonElement).disabled).toBe(true);
    finish('iVBORw0K');
    await settle();
    const img = screen.getByAltText('Screenshot') as HTMLImageElement;
    expect(img.getAttribute('src')).toBe('data:image/png;base64,iVBORw0K');

    await fireEvent.click(screen.getByText('💬 An Claude senden'));
    await settle();
    expect(emitted).toEqual([{ event: 'screenshot-to-chat', payload: { image: 'data:image/png;base64,iVBORw0K' } }]);
    expect(screen.getByRole('status').textContent).toBe('✅ Screenshot an Chat gesendet');
    await vi.advanceTimersByTimeAsync(2000);
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.getByAltText('Screenshot')).toBeTruthy();
  });

  it('puts failures into the banner until it is closed', async () => {
    await open();
    host.reject('capture_screenshot', 'Screenshot abgebrochen (keine Auswahl)');
    await fireEvent.click(screen.getByText('📐 Bereich markieren'));
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('Screenshot abgebrochen (keine Auswahl)');
    expect(screen.queryByAltText('Screenshot')).toBeNull();
    await tab('🔌 D-Bus');
    host.reject('dbus_list_services', 'dbus-send ListNames: No such file or directory');
    await fireEvent.click(screen.getByText('Services laden'));
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('dbus-send ListNames: No such file or directory');
    expect(screen.getByText('Noch keine Services geladen.')).toBeTruthy();
    await fireEvent.click(screen.getByTitle('Schließen'));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('starts, photographs and stops the virtual display', async () => {
    await open({
      xvfb_start: (args: Record<string, any>) => ({
        running: true,
        display_num: args.displayNum ?? 1,
        pid: 42,
        resolution: args.resolution
      }),
      xvfb_screenshot: 'QUJD',
      xvfb_stop: { running: false, display_num: 1, pid: null, resolution: '1920x1080x24' }
    });
    await tab('🖥️ Xvfb');
    await fireEvent.click(screen.getByText('Start'));
    await settle();
    expect(host.calls.at(-1)).toEqual({ cmd: 'xvfb_start', args: { displayNum: 1, resolution: '1920x1080x24' } });
    expect(screen.getByText('✅ Läuft auf :1 (PID 42)')).toBeTruthy();
    expect((screen.getAllByRole('spinbutton')[0] as HTMLInputElement).disabled).toBe(true);
    await fireEvent.click(screen.getByText('📸 Screenshot'));
    await settle();
    expect(screen.getByAltText('Xvfb Screenshot').getAttribute('src')).toBe('data:image/png;base64,QUJD');
    await fireEvent.click(screen.getByText('Stopp'));
    await settle();
    expect(screen.queryByAltText('Xvfb Screenshot')).toBeNull();
    expect(screen.getByText('⚠️ Nicht aktiv')).toBeTruthy();
    expect((screen.getAllByRole('spinbutton')[0] as HTMLInputElement).disabled).toBe(false);
  });

  it('polls the editor every 2 s while its section is shown and connected', async () => {
    await open({
      ide_status: { connected: true, port: 7890, last_error: null },
      ide_call: { openFile: '/src/main.rs', cursorLine: 12 }
    });
    await tab('🧩 VSCodium');
    await settle();
    expect(screen.getByText('✅ Verbunden auf Port 7890')).toBeTruthy();
    expect(screen.getByText('/src/main.rs')).toBeTruthy();
    expect(screen.getByText('Zeile: 12')).toBeTruthy();
    expect(count('ide_call')).toBe(1);
    await vi.advanceTimersByTimeAsync(4000);
    expect(count('ide_call')).toBe(3);
    expect(host.calls.at(-1)).toEqual({ cmd: 'ide_call', args: { command: 'getStatus', args: {} } });

    await tab('⚡ Aktionen');
    await vi.advanceTimersByTimeAsync(6000);
    expect(count('ide_call')).toBe(3);
    await tab('🧩 VSCodium');
    await settle();
    expect(count('ide_status')).toBe(2);
    expect(count('ide_call')).toBe(4);
  });

  it('connects, shows a failure, disconnects and pings', async () => {
    await open({ ide_status: { connected: false, port: 7890, last_error: null } });
    await tab('🧩 VSCodium');
    await settle();
    host.reject('ide_connect', 'Verbindung weg');
    await fireEvent.click(screen.getByText('Verbinden'));
    await settle();
    expect(screen.getByText('Verbindung weg')).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith('IDE connect:', 'Verbindung weg');

    host.answer('ide_connect', { connected: true, port: 7890, last_error: null });
    host.answer('ide_call', (args: Record<string, any>) => (args.command === 'ping' ? 'pong' : null));
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    await fireEvent.click(screen.getByText('Verbinden'));
    await settle();
    expect(host.calls.find((c) => c.cmd === 'ide_connect')?.args).toEqual({ port: 7890 });
    await fireEvent.click(screen.getByText('Ping-Test'));
    await settle();
    expect(alert).toHaveBeenCalledWith('Pong: "pong"');

    host.answer('ide_status', { connected: false, port: 7890, last_error: null });
    await fireEvent.click(screen.getByText('Trennen'));
    await settle();
    expect(host.commands().slice(-2)).toEqual(['ide_disconnect', 'ide_status']);
    expect(screen.getByText('⚠️ Nicht verbunden')).toBeTruthy();
    const calls = count('ide_call');
    await vi.advanceTimersByTimeAsync(4000);
    expect(count('ide_call')).toBe(calls);
  });

  it('polls nothing after an editor that never answers, once its section is left', async () => {
    // The host would give up after 10 s; here the call waits until the test lets it fail.
    const pending: ((e: Error) => void)[] = [];
    await open({
      ide_status: { connected: false, port: 7890, last_error: null },
      ide_connect: { connected: true, port: 7890, last_error: null },
      ide_call: () => new Promise((_, reject) => pending.push(reject))
    });
    await tab('🧩 VSCodium');
    await settle();
    await fireEvent.click(screen.getByText('Verbinden'));
    await settle();
    expect(screen.getByText('✅ Verbunden auf Port 7890')).toBeTruthy();
    expect(count('ide_call')).toBe(1);
    await vi.advanceTimersByTimeAsync(20000);
    expect(count('ide_call')).toBe(1);
    const pingButton = screen.getByText('Ping-Test') as HTMLButtonElement;
    expect(pingButton.disabled).toBe(true);
    await fireEvent.click(pingButton);
    expect(count('ide_call')).toBe(1);

    // Opened anew while the first call still waits: no second one beside it.
    host.answer('ide_status', { connected: true, port: 7890, last_error: null });
    await tab('⚡ Aktionen');
    await tab('🧩 VSCodium');
    await settle();
    await vi.advanceTimersByTimeAsync(6000);
    expect(count('ide_status')).toBe(2);
    expect(count('ide_call')).toBe(1);

    await tab('⚡ Aktionen');
    pending.shift()!(new Error('IDE-Timeout (10s)'));
    await vi.advanceTimersByTimeAsync(30000);
    expect(count('ide_call')).toBe(1);
    expect(pending).toHaveLength(0);
  });

  it('keeps one editor call at a time against a slow editor, and stops with the view', async () => {
    let waiting = 0;
    let most = 0;
    const view = await open({
      ide_status: { connected: true, port: 7890, last_error: null },
      ide_call: () => {
        most = Math.max(most, ++waiting);
        return new Promise((resolve) =>
          setTimeout(() => {
            waiting--;
            resolve({ openFile: '/src/lib.rs', cursorLine: 3 });
          }, 5000)
        );
      }
    });
    await tab('🧩 VSCodium');
    await settle();
    // Each poll is due 2 s after the one before came back: calls at 0, 7 and 14 s.
    await vi.advanceTimersByTimeAsync(15000);
    expect(count('ide_call')).toBe(3);
    expect(screen.getByText('/src/lib.rs')).toBeTruthy();
    // The section left and reopened while a call waits; then the whole view goes.
    await tab('⚡ Aktionen');
    await tab('🧩 VSCodium');
    await settle();
    expect(count('ide_call')).toBe(3);
    // The reopened section tries every 2 s and calls once the waiting call came back (19 s).
    await vi.advanceTimersByTimeAsync(3000);
    expect(count('ide_call')).toBe(3);
    await vi.advanceTimersByTimeAsync(3000);
    expect(count('ide_call')).toBe(4);
    view.unmount();
    await vi.advanceTimersByTimeAsync(30000);
    expect(count('ide_call')).toBe(4);
    expect(most).toBe(1);
    expect(waiting).toBe(0);
  });

  it.each([
    ['the status asked on opening', 'ide_status', false],
    ['the connect', 'ide_connect', true]
  ])('starts no polling when %s answers after the section is gone', async (_, slow, clicks) => {
    let answer: (s: unknown) => void = () => {};
    await open({
      ide_status: { connected: false, port: 7890, last_error: null },
      [slow]: () => new Promise((r) => (answer = r)),
      ide_call: { openFile: '/a.ts', cursorLine: 1 }
    });
    await tab('🧩 VSCodium');
    await settle();
    if (clicks) await fireEvent.click(screen.getByText('Verbinden'));
    await tab('⚡ Aktionen');
    answer({ connected: true, port: 7890, last_error: null });
    await vi.advanceTimersByTimeAsync(10000);
    expect(count(slow)).toBe(1);
    expect(count('ide_call')).toBe(0);
  });
});
