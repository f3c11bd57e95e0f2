import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { installMockHost, type MockHost, type ScriptEntry } from '../../../test/mockHost.js';
import * as s from '../../../test/state';
import SettingsPanel from './SettingsPanel.svelte';

let host: MockHost;
const callsOf = (cmd: string) => host.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

const SCRIPT: Record<string, ScriptEntry> = {
  get_available_models: [
    { id: 'opus', name: 'Claude Opus', description: 'Gründlich' },
    { id: 'haiku', name: 'Claude Haiku', description: 'Schnell' }
  ],
  get_current_model: 'opus',
  get_agent_mode: 'solo',
  get_current_version: 'dev',
  get_slash_commands: [{ name: 'review', description: 'Code prüfen', category: 'builtin', source: 'builtin' }],
  list_hooks: [{ event: 'PreToolUse', name: 'guard-check', description: 'Prüft Tools', enabled: true }],
  get_permissions: { $reject: 'noch nicht da' },
  get_all_settings: { agent_mode: 'solo', working_dir: '/mnt/x' },
  get_tts_voices: [
    { id: 'kerstin', name: 'Kerstin', description: 'warm', available: true, default: true },
    { id: 'thorsten', name: 'Thorsten', description: 'tief', available: false, default: false }
  ],
  text_to_speech: 'UklGRg=='
};

async function mount(script: Record<string, ScriptEntry> = {}) {
  host = installMockHost(window, { script: { ...SCRIPT, ...script } });
  render(SettingsPanel);
  await screen.findByPlaceholderText('Einstellungen durchsuchen...');
  await waitFor(() => expect(screen.queryByText('Lade Einstellungen...')).toBeNull());
}
const sections = () => [...document.querySelectorAll('section.block')].map((el) => el.getAttribute('aria-label'));
const searchFor = (text: string) => fireEvent.input(screen.getByPlaceholderText('Einstellungen durchsuchen...'), { target: { value: text } });
const category = (label: string) => fireEvent.click(screen.getByRole('button', { name: new RegExp(label) }));

beforeEach(() => {
  localStorage.clear();
  s.agentMode.set('solo');
  s.updateCheckManual.set(false);
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('SettingsPanel', () => {
  it('loads once, writes model and mode to the stores and searches the sections', async () => {
    await mount();
    expect(get(s.currentModel)).toBe('opus');
    expect(sections()).toEqual(['🤝 Agent-Modus', '🎨 Darstellung']);
    await searchFor('font');
    expect(sections()).toEqual(['🎨 Chat-Schrift']);
    expect(screen.queryByRole('navigation', { name: 'Kategorien' })).toBeNull();
    await searchFor('über');
    expect(sections()).toEqual(['ℹ️ Über Tallowick']);
    expect(screen.getByText('Entwicklungs-Build — Auto-Update deaktiviert.')).toBeTruthy();
    expect(screen.getByText('Alle Settings (2)')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: '🔄 Nach Updates suchen' }));
    expect(get(s.updateCheckManual)).toBe(true);
    await searchFor('sprache');
    expect(sections()).toEqual(['🔊 Sprachausgabe (TTS)']);
    await fireEvent.click(screen.getByRole('button', { name: 'Suche leeren' }));
    expect(sections()).toEqual(['🤝 Agent-Modus', '🎨 Darstellung']);
    // A failed permission list counts as empty.
    await category('Berechtigungen');
    expect(screen.getByText('Keine expliziten Berechtigungen gesetzt.')).toBeTruthy();
  });

  it('keeps nothing of a load where one of the first six fails', async () => {
    await mount({ list_hooks: { $reject: 'kaputt' } });
    expect(console.error).toHaveBeenCalledWith('Settings laden fehlgeschlagen:', 'kaputt');
    await category('Modell');
    expect(screen.queryByText(/Claude Opus/)).toBeNull();
  });

  it('changes mode and model only when they differ, and toggles a hook', async () => {
    await mount();
    await fireEvent.click(screen.getByRole('button', { name: /Solo/ }));
    await fireEvent.click(screen.getByRole('button', { name: /Experten/ }));
    await waitFor(() => expect(get(s.agentMode)).toBe('experten'));
    expect(callsOf('set_agent_mode')).toEqual([{ mode: 'experten' }]);

    await category('Modell');
    expect(screen.getByText('In: $15.00/1M')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: /Claude Opus/ }));
    await fireEvent.click(screen.getByRole('button', { name: /Claude Haiku/ }));
    await waitFor(() => expect(get(s.currentModel)).toBe('haiku'));
    expect(callsOf('set_model')).toEqual([{ model: 'haiku' }]);

    await category('Hooks');
    await fireEvent.click(screen.getByTitle('Deaktivieren'));
    await waitFor(() => expect(screen.getByTitle('Aktivieren')).toBeTruthy());
    expect(callsOf('set_hook_enabled')).toEqual([{ event: 'PreToolUse', hookName: 'guard-check', enabled: false }]);
  });

  it('plays a voice sample and refuses a voice without its model', async () => {
    const played: string[] = [];
    let audio: HTMLAudioElement | undefined;
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (this: HTMLMediaElement) {
      played.push(this.src);
      audio = this as HTMLAudioElement;
      return Promise.resolve();
    });
    await mount();
    await category('Stimme');
    const [kerstin, thorsten] = screen.getAllByRole('radio') as HTMLInputElement[];
    expect(kerstin.checked).toBe(true);
    expect(thorsten.disabled).toBe(true);
    const [play, playMissing] = screen.getAllByRole('button', { name: '▶ Anhören' }) as HTMLButtonElement[];
    expect(playMissing.disabled).toBe(true);
    expect(screen.getByText('⚠ Modell nicht installiert')).toBeTruthy();

    await fireEvent.click(play);
    await waitFor(() => expect(played).toEqual(['data:audio/wav;base64,UklGRg==']));
    expect(callsOf('text_to_speech')).toEqual([{ text: 'Hallo Jorin, so klinge ich. Passt das?', voice: 'kerstin' }]);
    expect(play.disabled).toBe(true);
    audio!.dispatchEvent(new Event('ended'));
    await waitFor(() => expect(play.disabled).toBe(false));

    host.reject('text_to_speech', 'piper fehlt');
    await fireEvent.click(play);
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', 'piper fehlt');
  });

  it('changes the chat font live and resets it', async () => {
    await mount();
    await category('Chat-Darstellung');
    const [size] = screen.getAllByRole('slider') as HTMLInputElement[];
    await fireEvent.input(size, { target: { value: '17.5' } });
    expect(document.documentElement.style.getPropertyValue('--chat-font-size')).toBe('17.5px');
    expect(screen.getByText('17.5 px')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Auf Standard zuruecksetzen' }));
    expect(document.documentElement.style.getPropertyValue('--chat-font-size')).toBe('13px');
    expect(screen.getByText('13px / 1.5 / System')).toBeTruthy();
  });
});
