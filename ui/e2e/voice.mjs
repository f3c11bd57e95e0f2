// Page flows of the voice view in Debian's headless Chromium with the mock host:
// what it says about missing speech programs and models, and a refused microphone.
//   node e2e/voice.mjs <page build dir>
import assert from 'node:assert/strict';
import { calls, startHarness } from './harness.mjs';

const { openPage, flow, finish } = await startHarness('e2e/voice.mjs');

const READY = { whisper_available: true, piper_available: true, whisper_model: '/m/ggml-base.bin', piper_model: '/m/de_DE-kerstin-low.onnx', openai_available: false };

async function openVoice(page) {
  await page.getByRole('navigation', { name: 'Werkzeug-Navigation' }).getByRole('button', { name: 'Werkzeuge' }).click();
  await page.getByRole('tab', { name: 'Sprache', exact: true }).click();
  return page.getByRole('region', { name: 'Sprache' });
}
const texts = (view) => view.evaluate((el) => el.innerText.split('\n').map((l) => l.trim()).filter(Boolean));

await flow('no whisper model: badge, hint with its file, error line; asked again each time the tab is shown', async () => {
  const missing = { ...READY, whisper_available: false, whisper_model: 'Nicht gefunden' };
  const { page, errors } = await openPage('/', { script: { check_voice_availability: missing } });
  const view = await openVoice(page);
  await view.getByText('⚠️ Whisper nicht verfügbar. Modell: Nicht gefunden').waitFor();
  const shown = await texts(view);
  for (const line of ['Whisper ✗', 'Piper ✓', '⚠️ Whisper-Modell nicht gefunden', 'Lade ggml-base.bin in den models/ Ordner']) {
    assert.ok(shown.includes(line), `${line} fehlt in ${JSON.stringify(shown)}`);
  }
  assert.equal(await view.locator('code').first().textContent(), 'ggml-base.bin');
  assert.equal(await view.getByRole('button', { name: /Gespräch starten/ }).count(), 0);

  await page.getByRole('tab', { name: 'Programme', exact: true }).click();
  await page.getByRole('tab', { name: 'Sprache', exact: true }).click();
  await view.getByText('Whisper ✗').waitFor();
  assert.deepEqual((await calls(page)).filter((c) => c === 'check_voice_availability'), ['check_voice_availability', 'check_voice_availability']);
  assert.deepEqual(errors, []);
  await page.close();
});

await flow('loading text until the check answers; then the start button; a refused microphone leaves the view idle with the reason', async () => {
  const { page, errors } = await openPage('/', {}, [
    () => {
      window.__twMock.script.check_voice_availability = () => new Promise((r) => (window.__answerVoice = r));
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('nein', 'NotAllowedError'));
    }
  ]);
  const view = await openVoice(page);
  await view.getByText('Voice-System wird geladen...').waitFor();
  await page.evaluate((a) => window.__answerVoice(a), READY);
  await view.getByText('Whisper ✓').waitFor();
  await view.getByText('Piper ✓').waitFor();
  await view.getByRole('button', { name: '🎙️ Gespräch starten' }).click();
  await view.getByText('⚠️ Mikrofon-Zugriff verweigert. Berechtigung im System-Setting prüfen.').waitFor();
  await view.getByRole('button', { name: '🎙️ Gespräch starten' }).waitFor();
  assert.equal(await view.getByText('Voice-System wird geladen...').count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

await finish();
