// Chat panel flows in headless Chromium with the mock host.
//   node e2e/chat.mjs <page build dir>
import assert from 'node:assert/strict';
import { calls, emit, startHarness } from './harness.mjs';

const { openPage, flow, finish } = await startHarness('e2e/chat.mjs');

const chat = async (options) => {
  const opened = await openPage('/', options);
  await opened.page.getByPlaceholder(/Nachricht eingeben/).waitFor();
  return opened;
};

await flow('agent HTML loses handlers, script, script links and remote images; a code block gets one copy header', async () => {
  const { page, errors, requests } = await chat();
  await page.evaluate(() => {
    window.__pwned = 0;
    const { emit } = window.__twMock;
    emit('agent-started', { id: 'a' });
    emit('claude-text', {
      text:
        '<img src=x onerror="window.__pwned=1"> <script>window.__pwned=2</script> [böse](javascript:window.__pwned=3) ' +
        '![fern](http://127.0.0.9/remote.png) [gut](https://example.org/doc)\n\n```ts\nconst a = 1;\n```\n' +
        'Text danach\n'.repeat(40)
    });
    emit('claude-result', {});
    emit('all-stopped');
  });
  const body = page.locator('.msg.assistant .msg-body');
  await body.getByText('gut').waitFor();
  const html = await body.innerHTML();
  assert.doesNotMatch(html, /onerror|<script|javascript:|remote\.png/);
  const link = body.getByRole('link', { name: 'gut' });
  assert.equal(await link.getAttribute('target'), '_blank');
  assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
  await page.waitForTimeout(100);
  assert.equal(await page.evaluate(() => window.__pwned), 0);
  assert.ok(!requests.some((u) => u.includes('remote.png')), 'remote image fetched');
  const headers = body.locator('.code-block-wrapper .code-block-header');
  assert.equal(await headers.count(), 1);
  assert.equal(await headers.getByTitle('Code kopieren').innerText(), '📋');
  assert.deepEqual(errors, []);
  await page.close();
});

await flow('a streamed answer grows in its own row; tool cards show subtitles, numbered lines and the diff toggle', async () => {
  const { page, errors } = await chat();
  await page.evaluate(() => {
    const { emit } = window.__twMock;
    emit('agent-started', { id: 'a' });
  });
  await page.getByRole('status').filter({ hasText: 'Denkt nach' }).waitFor();
  await emit(page, 'claude-text', { text: 'Erster Teil' });
  await page.getByText('Erster Teil').waitFor();
  await emit(page, 'claude-text', { text: ' und zweiter' });
  await page.getByText('Erster Teil und zweiter').waitFor();
  const lines = (n, tag) => Array.from({ length: n }, (_, i) => `${tag}${i}`).join('\n');
  await page.evaluate(
    ([read, old21, new21, old20, new20]) => {
      const { emit } = window.__twMock;
      emit('tool-start', { id: 'r', tool: 'Read', input: { file_path: '/home/u/app/src/main.rs', offset: 120, limit: 30 } });
      emit('tool-end', { id: 'r', tool: 'Read', success: true, output: read });
      emit('tool-start', { id: 'e21', tool: 'Edit', input: { file_path: '/p/a.ts', old_string: old21, new_string: new21 } });
      emit('tool-end', { id: 'e21', tool: 'Edit', success: true, output: 'ok' });
      emit('tool-start', { id: 'e20', tool: 'Edit', input: { file_path: '/p/b.ts', old_string: old20, new_string: new20 } });
      emit('tool-end', { id: 'e20', tool: 'Edit', success: true, output: 'ok' });
      emit('tool-start', { id: 'b', tool: 'Bash', input: { command: 'x'.repeat(80) } });
    },
    [lines(30, 'zeile'), lines(11, 'a'), lines(10, 'b'), lines(10, 'a'), lines(10, 'b')]
  );
  const read = page.locator('[data-tool-id="r"]');
  assert.equal(await read.locator('.tool-subtitle').innerText(), 'src/main.rs:120-149');
  await read.locator('.tool-header').click();
  assert.equal(await read.locator('.ln').first().innerText(), '120');
  assert.equal(await page.locator('[data-tool-id="b"] .tool-subtitle').innerText(), `${'x'.repeat(57)}…`);
  assert.equal(await page.locator('[data-tool-id="e21"]').getByText('Alles zeigen').count(), 1);
  assert.equal(await page.locator('[data-tool-id="e20"]').getByText('Alles zeigen').count(), 0);
  assert.equal(await page.locator('.msg.assistant').count(), 1);
  assert.deepEqual(errors, []);
  await page.close();
});

await flow('typing "/" and "@" opens the pop-ups; Enter picks and sends nothing; Ctrl+K opens one palette', async () => {
  const { page, errors } = await chat({
    script: {
      get_slash_commands: [
        { name: 'clear', description: 'Chat-Verlauf leeren', category: 'builtin', source: 'builtin' },
        { name: 'review', description: 'Code-Review', category: 'builtin', source: 'builtin' }
      ],
      fuzzy_search_files: [{ name: 'main.rs', path: 'src/main.rs', full_path: './src/main.rs' }]
    }
  });
  const box = page.getByPlaceholder(/Nachricht eingeben/);
  await box.fill('/re');
  await page.getByRole('listbox', { name: 'Slash-Commands' }).getByText('/review').waitFor();
  await box.press('Tab');
  assert.equal(await box.inputValue(), '/review ');
  await box.fill('Bitte @sr');
  await page.locator('.file-mention .mention-item').first().waitFor();
  await box.press('Enter');
  assert.equal(await box.inputValue(), 'Bitte @src/main.rs ');
  assert.ok(!(await calls(page)).includes('send_message'));
  await page.keyboard.press('Control+k');
  await page.getByRole('dialog', { name: 'Quick-Actions' }).waitFor();
  assert.equal(await page.getByRole('dialog', { name: 'Quick-Actions' }).count(), 1);
  await page.getByPlaceholder(/Aktion suchen/).fill('push');
  assert.equal(await page.locator('.qa-item').count(), 2);
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
  await page.close();
});

await flow('two pending changes: Ctrl+Shift+Enter accepts both in order; a dropped 600 kB file gives the size note', async () => {
  const { page, errors } = await chat({ script: { accept_change: 'akzeptiert' } });
  for (const id of ['t1', 't2']) {
    await emit(page, 'file-change', { toolId: id, tool: 'Edit', filePath: `/p/${id}.ts`, contentBefore: 'a', contentAfter: 'b' });
  }
  const bar = page.getByRole('region', { name: 'Wartende Datei-Änderungen' });
  assert.match(await bar.innerText(), /2 Änderungen\s+warten/);
  await page.getByPlaceholder(/Nachricht eingeben/).focus();
  await page.keyboard.press('Control+Enter');
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  await page.keyboard.press('Control+Shift+Enter');
  await bar.waitFor({ state: 'detached' });
  const accepted = await page.evaluate(() => window.__twMock.calls.filter((c) => c.cmd === 'accept_change').map((c) => c.args.toolId));
  assert.deepEqual(accepted, ['t1', 't2']);

  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(600 * 1000)], 'app.log', { type: 'text/plain' }));
    const target = document.querySelector('.chat-panel');
    target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await page.waitForFunction(() => document.querySelector('.composer textarea').value.includes('Datei zu groß'));
  assert.match(await page.locator('.composer textarea').inputValue(), /^Ich habe dir Datei in den Chat gezogen\./);
  assert.deepEqual(errors, []);
  await page.close();
});

await flow('a waiting call: its card shows in the chat, Enter in the composer stays the composer\'s, Escape refuses without stopping the turn', async () => {
  const { page, errors } = await chat({ script: { create_session: { id: 's1', title: 'Neu' } } });
  const request = (toolId, createdAt) => ({
    sessionId: null, requestId: 'req-1', toolId, tool: 'Bash', input: { command: `echo ${toolId}` }, command: `echo ${toolId}`,
    path: null, risk: 'critical', reason: 'Befehle mit Risiko kritisch brauchen deine Freigabe.', suggestedPattern: 'echo *',
    contentBefore: null, agentId: null, createdAt
  });
  await page.waitForFunction(() => window.__twMock.listens.some((l) => l.event === 'permission-closed'));
  await page.evaluate(() => window.__twMock.emit('agent-started', { id: 'a' }));
  await emit(page, 'permission-request', request('t1', 1));
  await emit(page, 'permission-request', request('t2', 2));
  await page.locator('.permission-card[data-tool-id="t2"]').waitFor();
  await page.getByRole('status').filter({ hasText: 'Wartet auf deine Freigabe: Bash (+1)' }).first().waitFor();
  const answers = () => page.evaluate(() => window.__twMock.calls.filter((c) => c.cmd === 'answer_permission').map((c) => c.args));

  const composer = page.getByPlaceholder(/Weiter tippen/);
  await composer.fill('Eine Frage dazwischen');
  await composer.press('Enter');
  await page.waitForFunction(() => window.__twMock.calls.some((c) => c.cmd === 'send_message'));
  assert.equal(await composer.inputValue(), '');
  assert.deepEqual(await answers(), []);
  assert.equal(await page.locator('.permission-card').count(), 2);

  // Focus on nothing: the newest card takes Escape, the turn goes on.
  await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__twMock.calls.some((c) => c.cmd === 'answer_permission'));
  assert.deepEqual(await answers(), [{ toolId: 't2', decision: 'deny' }]);
  assert.ok(!(await calls(page)).includes('stop_all_agents'));

  // The older card, focused: Enter allows it once.
  await page.locator('.permission-card[data-tool-id="t1"]').focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__twMock.calls.filter((c) => c.cmd === 'answer_permission').length === 2);
  assert.deepEqual((await answers())[1], { toolId: 't1', decision: 'once' });
  await emit(page, 'permission-closed', { sessionId: null, toolId: 't1', decision: 'once', reason: null });
  await emit(page, 'permission-closed', { sessionId: null, toolId: 't2', decision: 'deny', reason: null });
  await page.locator('.permission-card').first().waitFor({ state: 'detached' });
  await page.getByText('🚫 Bash: Von dir abgelehnt.').waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

await finish();
