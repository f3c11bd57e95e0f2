// Flows of the knowledge and guard-rail views in Debian's headless Chromium,
// with real key presses against the static page build and the mock host.
//   node e2e/toolviews.mjs <page build dir>
import assert from 'node:assert/strict';
import { calls, emit, startHarness } from './harness.mjs';

const { openPage, flow, finish } = await startHarness('e2e/toolviews.mjs');

const KNOWLEDGE = {
  test_knowledge_connection: 'Verbunden! 1 Einträge in der Wissensbasis',
  get_knowledge_categories: [{ name: 'setup', count: 1 }],
  get_recent_knowledge: [],
  search_knowledge: [
    {
      entry: { id: 1, category: 'setup', title: 'Treffer', content: 'Inhalt', tags: null, priority: 2, status: 'active', related_ids: null, source: null, created_at: '2024-03-05 07:08:09', updated_at: '2024-03-05 07:08:09' },
      relevance: 1.26
    }
  ]
};

async function openTab(page, section, tab) {
  await page.getByRole('navigation', { name: 'Werkzeug-Navigation' }).getByRole('button', { name: section }).click();
  await page.getByRole('tab', { name: tab, exact: true }).click();
}
const knowledgeCalls = async (page) => (await calls(page)).filter((c) => /knowledge/.test(c));

await flow('Enter searches from the knowledge field only; Escape closes the dialog and keeps the drawer and the text', async () => {
  const { page, errors } = await openPage('/', { script: KNOWLEDGE });
  await openTab(page, 'Speicher', 'Wissensbasis');
  const field = page.getByPlaceholder('Wissensbasis durchsuchen...');
  await field.waitFor();
  await page.waitForFunction(() => window.__twMock.calls.some((c) => c.cmd === 'get_recent_knowledge'));
  await page.evaluate(() => window.__twMock.reset());

  // An input outside the view, where the chat composer sits.
  await page.evaluate(() => {
    const outside = document.createElement('textarea');
    outside.setAttribute('aria-label', 'Nachricht');
    document.querySelector('[aria-label="Chat"]').append(outside);
  });
  await page.getByLabel('Nachricht', { exact: true }).fill('hallo');
  await page.getByLabel('Nachricht', { exact: true }).press('Enter');

  await field.fill('setup');
  await field.press('Shift+Enter');
  assert.deepEqual(await knowledgeCalls(page), []);
  await field.press('Enter');
  await page.getByText('1.3', { exact: true }).waitFor();
  // The shell's own update check, due 3 s after start, may land in between.
  const ownCalls = await page.evaluate(() =>
    window.__twMock.calls.filter((c) => c.cmd !== 'check_for_update').map((c) => [c.cmd, c.args])
  );
  assert.deepEqual(ownCalls, [
    ['search_knowledge', { query: 'setup', category: null, limit: 20 }]
  ]);

  await page.getByRole('button', { name: '💡 Das merken' }).click();
  const dialog = page.getByRole('dialog', { name: 'Neues Wissen speichern' });
  await dialog.getByPlaceholder('Kurzer, prägnanter Titel').fill('Halb fertig');
  const content = dialog.getByPlaceholder('Beschreibung, Code-Snippets, Erkenntnisse...');
  await content.fill('Zeile 1');
  await content.press('Enter');
  await content.pressSequentially('Zeile 2');
  assert.equal(await content.inputValue(), 'Zeile 1\nZeile 2');
  assert.deepEqual(await knowledgeCalls(page), ['search_knowledge']);

  await content.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.getByRole('heading', { name: 'Speicher' }).count(), 1);
  await page.getByRole('button', { name: '💡 Das merken' }).click();
  assert.equal(await dialog.getByPlaceholder('Kurzer, prägnanter Titel').inputValue(), 'Halb fertig');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await page.keyboard.press('Escape');
  await page.getByRole('heading', { name: 'Speicher' }).waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await page.close();
});

await flow('the guard-rail feed keeps the newest 50 of 51 checks', async () => {
  const { page, errors } = await openPage('/', { script: { get_permissions: [], get_blocked_patterns: ['rm -rf /'] } });
  await openTab(page, 'Werkzeuge', 'Guard-Rails');
  await page.getByText('Warte auf Tool-Nutzung...').waitFor();
  await page.waitForFunction(() => window.__twMock.listens.some((l) => l.event === 'guard-check'));
  await page.evaluate(() => {
    for (let i = 0; i < 51; i++) {
      window.__twMock.emit('guard-check', {
        allowed: false, command: `befehl ${i}`, needs_confirmation: true, risk: 'moderate', timestamp: Date.now(), tool: 'Bash'
      });
    }
  });
  await page.getByRole('tab', { name: 'Live (50)' }).waitFor();
  const commands = await page.locator('.check code').allInnerTexts();
  assert.equal(commands.length, 50);
  assert.deepEqual([commands[0], commands[49]], ['befehl 50', 'befehl 1']);
  assert.equal(await page.getByTitle('Moderate').innerText(), '50');
  assert.equal(await page.getByRole('button', { name: '✅ Erlauben (Session)' }).count(), 50);

  // Another tab and back: the feed starts empty again.
  await page.getByRole('tab', { name: 'Hooks', exact: true }).click();
  await page.getByRole('tab', { name: 'Guard-Rails', exact: true }).click();
  await page.getByText('Warte auf Tool-Nutzung...').waitFor();
  await page.waitForFunction(() => window.__twMock.listens.filter((l) => l.event === 'guard-check').length === 2);
  await emit(page, 'guard-check', { allowed: true, command: 'ls', needs_confirmation: false, risk: 'safe', timestamp: Date.now(), tool: 'Bash' });
  await page.getByRole('tab', { name: 'Live (1)' }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

await finish();
