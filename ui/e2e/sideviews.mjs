// Page flows of the side views in Debian's headless Chromium with the mock host:
// the session list on a small in-page store, settings, monitor exports and the
// context dialog.
//   node e2e/sideviews.mjs <page build dir>
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { calls, emit, quiet, startHarness } from './harness.mjs';

const { openPage, flow, finish } = await startHarness('e2e/sideviews.mjs');

const argsOf = (page, cmd) => page.evaluate((c) => window.__twMock.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

async function openTab(page, section, tab) {
  await page.getByRole('navigation', { name: 'Werkzeug-Navigation' }).getByRole('button', { name: section }).click();
  await page.getByRole('tab', { name: tab, exact: true }).click();
}

/** A tiny stand-in for the session and project store, living in the page. */
function installStore(page) {
  return page.evaluate(() => {
    const m = window.__twMock;
    const now = new Date().toISOString();
    const mk = (id, title, dir, extra = {}) => ({
      id, claude_session_id: null, title, working_dir: dir, message_count: 1, token_input: 0, token_output: 0,
      cost_usd: 0, status: 'active', created_at: now, updated_at: now, last_message: null, ...extra
    });
    const st = {
      n: 0,
      active: 's1',
      sessions: [mk('s1', 'Erste', null, { cost_usd: 0.004 }), mk('s2', 'Zweite', '/mnt/data/alpha/', { claude_session_id: 'c2', cost_usd: 1.5 })],
      projects: []
    };
    window.__store = st;
    const find = (id) => st.sessions.find((s) => s.id === id) ?? null;
    m.script.list_sessions = (a) => st.sessions.filter((s) => !a.workingDir || s.working_dir === a.workingDir);
    m.script.get_active_session = () => find(st.active);
    m.script.resume_session = (a) => ((st.active = a.id), find(a.id));
    m.script.create_session = (a) => {
      const s = mk(`neu${++st.n}`, a.title, a.workingDir);
      st.sessions.unshift(s);
      st.active = s.id;
      return s;
    };
    m.script.delete_session = (a) => {
      st.sessions = st.sessions.filter((s) => s.id !== a.id);
      if (st.active === a.id) st.active = null;
      return null;
    };
    m.script.load_messages = (a) => [{ id: `m-${a.sessionId}`, session_id: a.sessionId, role: 'user', content: `Hallo aus ${a.sessionId}`, model: null, agent_id: null, timestamp: now }];
    m.script.list_projects = () => st.projects;
    m.script.save_project = (a) => (st.projects.push(a.project), null);
    m.script.switch_project = (a) => {
      const p = st.projects.find((x) => x.id === a.projectId);
      p.session_count += 1;
      return { ...p };
    };
    m.script.delete_project = (a) => ((st.projects = st.projects.filter((p) => p.id !== a.id)), null);
    m.script['plugin:dialog|open'] = '/mnt/data/alpha/';
  });
}

await flow('session list: pick, create, delete, add a project by the folder picker, switch and remove', async () => {
  const { page, errors } = await openPage('/');
  const list = page.getByRole('region', { name: 'Sessions' });
  await installStore(page);
  await emit(page, 'session-created', { id: 'x' });
  await list.getByText('Erste', { exact: true }).waitFor();
  const rows = list.locator('.session-row');
  assert.deepEqual(await rows.locator('.mark').allInnerTexts(), ['🟢', '⏸️']);
  assert.deepEqual(await rows.locator('.meta').allInnerTexts(), ['1 Nachrichten · 0.4¢', '1 Nachrichten · 1,50$']);

  await quiet(page);
  await page.evaluate(() => window.__twMock.reset());
  await rows.nth(1).click();
  await page.waitForFunction(() => window.__twMock.calls.some((c) => c.cmd === 'load_messages'));
  // The chat panel answers the session change with its own reset_kb_session.
  assert.deepEqual((await calls(page)).filter((c) => c !== 'reset_kb_session'), ['resume_session', 'load_messages']);
  await list.locator('.session-row.selected', { hasText: 'Zweite' }).waitFor();
  assert.equal(await page.evaluate(() => window.__store.active), 's2');

  await list.getByRole('button', { name: '+ Neu' }).click();
  await list.getByPlaceholder('Session-Titel (optional)').fill('Bauplan');
  await list.getByPlaceholder('Session-Titel (optional)').press('Enter');
  await list.getByText('Bauplan').waitFor();
  assert.deepEqual((await argsOf(page, 'create_session')).at(-1), { title: 'Bauplan', workingDir: null });

  await list.locator('.session-row', { hasText: 'Bauplan' }).hover();
  await list.locator('.session-row', { hasText: 'Bauplan' }).getByTitle('Session löschen').click();
  await list.getByText('Bauplan').waitFor({ state: 'detached' });

  await list.getByRole('button', { name: 'Projekt wählen' }).click();
  await list.getByRole('button', { name: '+ Projekt hinzufügen' }).click();
  assert.equal(await list.getByRole('button', { name: 'Anlegen' }).isDisabled(), true);
  await list.getByTitle('Verzeichnis wählen').click();
  await page.waitForFunction(() => document.querySelector('input[placeholder="Projektname"]')?.value === 'alpha');
  await list.getByRole('button', { name: 'Anlegen' }).click();
  // Switching to the new project keeps only its session, which the list selects and resumes.
  await list.locator('.project-name', { hasText: 'alpha' }).waitFor();
  await list.getByText('Erste', { exact: true }).waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => window.__store.active), 's2');

  await list.getByRole('button', { name: 'Projekt wählen' }).click();
  await list.getByRole('option').hover();
  await list.getByTitle('Projekt entfernen').click();
  await list.getByText('Kein Projekt').waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

// 0.05 s of silence, 8 kHz mono 16 bit.
function wavBase64() {
  const samples = 400;
  const b = Buffer.alloc(44 + samples * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + samples * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(8000, 24);
  b.writeUInt32LE(16000, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(samples * 2, 40);
  return b.toString('base64');
}

const SETTINGS = {
  get_available_models: [
    { id: 'opus', name: 'Claude Opus', description: 'Gründlich' },
    { id: 'sonnet', name: 'Claude Sonnet', description: 'Ausgewogen' }
  ],
  get_current_model: 'opus',
  get_agent_mode: 'solo',
  get_current_version: '1.2.0',
  get_slash_commands: [{ name: 'review', description: 'Code prüfen', category: 'builtin', source: 'builtin' }],
  list_hooks: [{ event: 'SessionStart', name: 'hints', description: 'Lädt Hinweise', enabled: true }],
  get_permissions: [{ id: 'p', pattern: 'git status', tool: 'Bash', action: 'Allow' }],
  get_all_settings: { agent_mode: 'solo' },
  get_tts_voices: [
    { id: 'kerstin', name: 'Kerstin', description: 'warm', available: true, default: true },
    { id: 'thorsten', name: 'Thorsten', description: 'tief', available: false, default: false }
  ],
  text_to_speech: wavBase64()
};

await flow('settings: search, mode and model cards, hook toggle and a voice sample', async () => {
  const { page, errors } = await openPage('/', { script: SETTINGS });
  await openTab(page, 'Einstellungen', 'Einstellungen');
  const view = page.getByRole('region', { name: 'Einstellungen' });
  await view.getByText('🤝 Agent-Modus').waitFor();
  await page.evaluate(() => window.__twMock.reset());
  await view.getByRole('button', { name: /Solo/ }).click();
  await view.getByRole('button', { name: /Handlanger/ }).click();
  await view.locator('.card.selected', { hasText: 'Handlanger' }).waitFor();
  assert.deepEqual(await argsOf(page, 'set_agent_mode'), [{ mode: 'handlanger' }]);
  await page.getByTitle('Modus wechseln').getByText(/Handlanger/).waitFor();

  const search = view.getByPlaceholder('Einstellungen durchsuchen...');
  await search.fill('font');
  assert.deepEqual(await view.locator('section.block > h3').allInnerTexts(), ['🎨 Chat-Schrift']);
  await search.fill('sonnet');
  await view.getByRole('button', { name: /Claude Opus/ }).click();
  await view.getByRole('button', { name: /Claude Sonnet/ }).click();
  await view.locator('.card.selected', { hasText: 'Claude Sonnet' }).waitFor();
  assert.deepEqual(await argsOf(page, 'set_model'), [{ model: 'sonnet' }]);

  await search.fill('session');
  await view.getByTitle('Deaktivieren').click();
  await view.getByTitle('Aktivieren').waitFor();
  assert.deepEqual(await argsOf(page, 'set_hook_enabled'), [{ event: 'SessionStart', hookName: 'hints', enabled: false }]);

  await search.fill('stimme');
  assert.equal(await view.getByRole('radio').nth(1).isDisabled(), true);
  const play = view.getByRole('button', { name: '▶ Anhören' }).first();
  await play.click();
  await page.waitForFunction(() => window.__twMock.calls.some((c) => c.cmd === 'text_to_speech'));
  // The sample plays to its end (or fails visibly); either way the button comes back.
  await page.waitForFunction(() => !document.querySelector('.voice button')?.disabled);
  assert.equal(await view.getByRole('alert').count(), 0, await view.innerText());
  assert.deepEqual(errors, []);
  await page.close();
});

await flow('monitor: JSON and text exports download the shown events', async () => {
  const { page, errors } = await openPage('/');
  await openTab(page, 'Aktivität', 'Monitor');
  await emit(page, 'monitor', { type: 'api', summary: 'Anfrage', durationMs: 1200 });
  await emit(page, 'monitor', { type: 'error', summary: 'Kaputt', error: 'boom' });
  await emit(page, 'monitor', { type: 'system', summary: 'Sonstiges' });
  const view = page.getByRole('region', { name: 'Monitor' });
  await view.getByText('Sonstiges').waitFor();
  await view.getByLabel('Filter').selectOption('error');

  const [json] = await Promise.all([page.waitForEvent('download'), view.getByTitle('Als JSON exportieren').click()]);
  assert.equal(json.suggestedFilename(), 'monitor-log.json');
  const body = JSON.parse(await readFile(await json.path(), 'utf8'));
  assert.deepEqual(Object.keys(body), ['exportedAt', 'filter', 'stats', 'events']);
  assert.equal(body.filter, 'error');
  assert.deepEqual(body.events.map((e) => e.summary), ['Kaputt']);
  assert.equal(body.stats.totalEvents, 3);

  await view.getByLabel('Filter').selectOption('all');
  const [txt] = await Promise.all([page.waitForEvent('download'), view.getByTitle('Als Text exportieren').click()]);
  assert.equal(txt.suggestedFilename(), 'monitor-log.txt');
  const lines = (await readFile(await txt.path(), 'utf8')).split('\n');
  assert.equal(lines[0], 'Tallowick Monitor Log');
  assert.equal(lines[2], 'Events: 3');
  assert.match(lines[5], /^\d\d:\d\d:\d\d,\d{3} {2}🔵 API {4}Anfrage \[1200ms\]$/);
  assert.match(lines[7], /^\d\d:\d\d:\d\d,\d{3} {10}Sonstiges$/);
  assert.deepEqual(errors, []);
  await page.close();
});

await flow('context: the dialog saves a rule, keeps text on cancel and lists it', async () => {
  const { page, errors } = await openPage('/', {
    script: { list_sticky_context: [], get_full_context: '' }
  });
  await page.evaluate(() => {
    const m = window.__twMock;
    const rows = [];
    m.script.list_sticky_context = () => rows.map((r) => [r.key, r.value, r.priority]);
    m.script.set_sticky_context = (a) => (rows.push(a), null);
    m.script.get_full_context = () => (rows.length ? '<critical-context>\n- Regel\n</critical-context>' : '');
  });
  await openTab(page, 'Speicher', 'Kontext');
  const view = page.getByRole('region', { name: 'Kontext' });
  await view.getByText(/Noch keine Einträge/).waitFor();
  await view.getByRole('button', { name: '+ Eintrag hinzufügen' }).click();
  const dialog = page.getByRole('dialog', { name: 'Neuer Sticky-Context-Eintrag' });
  await dialog.getByLabel('Regel-Text').fill('Nie force-push auf main');
  await dialog.getByRole('button', { name: 'Abbrechen' }).click();
  await view.getByRole('button', { name: '+ Eintrag hinzufügen' }).click();
  assert.equal(await dialog.getByLabel('Regel-Text').inputValue(), 'Nie force-push auf main');
  await dialog.getByLabel('Priorität').selectOption('1');
  await dialog.getByRole('button', { name: '💾 Speichern' }).click();
  await dialog.waitFor({ state: 'detached' });
  await view.getByText('Nie force-push auf main').waitFor();
  const [saved] = await argsOf(page, 'set_sticky_context');
  assert.match(saved.key, /^rule:\d{13}$/);
  assert.equal(saved.priority, 1);
  await view.getByText('P1').waitFor();
  await view.getByText('~12 Token').waitFor();
  // A click on the overlay outside the box closes the dialog.
  await view.getByRole('button', { name: '+ Eintrag hinzufügen' }).click();
  await page.mouse.click(5, 5);
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await page.close();
});

await finish();
