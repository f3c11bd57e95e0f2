// Page flows in Debian's headless Chromium against the static page build,
// with the mock host installed before the page boots.
//   node e2e/flows.mjs <page build dir>
import assert from 'node:assert/strict';
import { calls, emit, quiet, startHarness } from './harness.mjs';

const { openPage, flow, finish } = await startHarness('e2e/flows.mjs');

const SCRIPT = { get_current_version: { $reject: 'keine Version' }, get_current_model: 'claude-sonnet-4-20250514', get_agent_mode: 'experten' };

await flow('the frame boots with title bar, status bar and rail, and no page error', async () => {
  const { page, errors } = await openPage('/', { script: SCRIPT });
  await page.getByText('vdev').waitFor();
  assert.equal(await page.title(), 'Tallowick');
  assert.equal(await page.getByText('vdev').evaluate((el) => getComputedStyle(el).fontStyle), 'italic');
  assert.match(await page.getByTitle('Modus wechseln').innerText(), /sonnet-4\s*·\s*Experten/);
  assert.equal(await page.locator('html').evaluate((el) => getComputedStyle(el).getPropertyValue('--bg-primary').trim()), '#1a1a1a');
  assert.equal(await page.locator('body').evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(26, 26, 26)');
  const paint = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? -1);
  console.log(`first-contentful-paint ${Math.round(paint)} ms`);
  assert.deepEqual(errors, []);
  await page.close();
});

await flow('a turn replayed through the host drives the follow-up commands in order', async () => {
  const { page, errors } = await openPage('/');
  await page.getByRole('button', { name: 'Schulungsmodus' }).waitFor();
  // Start-up done: count from here.
  await quiet(page);
  await page.evaluate(() => window.__twMock.reset());
  await page.evaluate(async () => {
    const { emit } = window.__twMock;
    const tick = () => new Promise((r) => setTimeout(r, 10));
    window.__twMock.script.get_active_session = null;
    emit('agent-started', { id: 'a1' });
    await tick();
    emit('tool-start', { id: 't1', tool: 'Bash', input: { command: 'ls' } });
    emit('tool-end', { id: 't1', tool: 'Bash', success: false, output: 'boom' });
    await tick();
    emit('claude-result', { cost: 0.0042, tokens: { input: 142000, output: 5 } });
    await tick();
    emit('agents-stopped');
  });
  await page.getByText('0.4 ¢').waitFor();
  assert.deepEqual(await calls(page), ['fire_hook', 'get_tool_hints', 'fire_hook', 'detect_issue', 'track_error']);
  const tone = await page.getByText('142.000 t (71%)').evaluate((el) => getComputedStyle(el).color);
  assert.equal(tone, 'rgb(245, 166, 35)');
  assert.deepEqual(errors, []);
  await page.close();
});

await flow('rail, tabs, navigate-tab, Ctrl+K palette and Escape', async () => {
  const { page, errors, requests } = await openPage('/');
  const rail = page.getByRole('navigation', { name: 'Werkzeug-Navigation' });
  const before = requests.length;
  await rail.getByRole('button', { name: 'Aktivität' }).click();
  await page.getByRole('heading', { name: 'Aktivität' }).waitFor();
  assert.deepEqual(await page.getByRole('tab').allInnerTexts(), ['Live', 'Monitor', 'Kosten']);
  assert.equal(await page.getByRole('tab', { name: 'Live' }).getAttribute('aria-selected'), 'true');
  await page.getByLabel('Live', { exact: true }).waitFor();
  assert.ok(requests.slice(before).some((u) => u.endsWith('.js')), 'the view code loads on first use');
  await rail.getByRole('button', { name: 'Aktivität' }).click();
  assert.equal(await page.getByRole('heading', { name: 'Aktivität' }).count(), 0);

  await emit(page, 'navigate-tab', { panel: 'right', tab: 'audit' });
  await page.getByRole('heading', { name: 'Einstellungen' }).waitFor();
  assert.equal(await page.getByRole('tab', { name: 'Audit-Log' }).getAttribute('aria-selected'), 'true');

  await page.keyboard.press('Control+k');
  await page.getByRole('dialog', { name: 'Quick-Actions' }).waitFor();
  assert.equal(await page.getByRole('dialog', { name: 'Quick-Actions' }).count(), 1);
  await page.keyboard.press('Control+k');
  await page.getByRole('dialog', { name: 'Quick-Actions' }).waitFor({ state: 'detached' });

  await page.evaluate(() => window.__twMock.reset());
  await emit(page, 'agent-started', { id: 'a' });
  await page.getByLabel('Aktive Agents stoppen').waitFor();
  await page.keyboard.press('Escape');
  await page.getByLabel('Aktive Agents stoppen').waitFor({ state: 'detached' });
  assert.equal(await page.getByRole('heading', { name: 'Einstellungen' }).count(), 0);
  assert.deepEqual((await calls(page)).filter((c) => c === 'stop_all_agents'), ['stop_all_agents']);
  assert.deepEqual(errors, []);
  await page.close();
});

await flow('the presentation window shows the frame and leaves side effects to the chat owner', async () => {
  const { page, errors } = await openPage('/presentation', { label: 'presentation' });
  await page.getByLabel('Schulungsmodus', { exact: true }).first().waitFor();
  const startup = await calls(page);
  assert.ok(!startup.includes('init_sticky_context') && !startup.includes('rebuild_messages_fts'), startup.join(','));
  await page.evaluate(() => window.__twMock.reset());
  await page.evaluate(() => {
    const { emit } = window.__twMock;
    emit('agent-started', { id: 'a' });
    emit('claude-text', { text: 'Hallo Welt' });
    emit('tool-start', { id: 't', tool: 'Bash', input: { command: 'ls' } });
    emit('tool-end', { id: 't', tool: 'Bash', success: false, output: 'boom' });
    emit('claude-result', { cost: 0.01, tokens: { input: 10, output: 5 }, session_id: 's' });
  });
  await page.getByText('0.010 $').waitFor();
  assert.deepEqual(await calls(page), []);
  assert.deepEqual(errors, []);
  await page.close();
});

await flow('an unknown route shows the error page inside the frame', async () => {
  const { page } = await openPage('/gibt-es-nicht');
  await page.getByRole('heading', { name: '404' }).waitFor();
  await page.close();
});

await finish();
