// The bridge's runtime folder on real folders: the same rule as the host's,
// the folders it refuses, and the daemon's default pid file in it.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runBridge } from '../lib/bridge.js';
import { prepareRuntimeDir, runtimeDir } from '../lib/runtime_dir.js';
import { scriptedQuery } from './scripted-query.mjs';

const made = [];
const tmp = () => {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'twrd-'));
  made.push(d);
  return d;
};
after(() => made.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));
const uid = process.geteuid();
const fallback = `/tmp/tallowick-${uid}`;
// Another user's folders and files need root to make.
const root = uid === 0;
const OTHER = 4242;

test('runtime folder: XDG_RUNTIME_DIR only when it is an absolute folder of this user', () => {
  const dir = tmp();
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, 'x');
  const other = path.join(dir, 'other');
  fs.mkdirSync(other);
  if (root) fs.chownSync(other, OTHER, OTHER);
  const cases = [
    ['unset', undefined, fallback],
    ['empty', '', fallback],
    ['relative', 'run/user', fallback],
    ['missing', path.join(dir, 'missing'), fallback],
    ['a file', file, fallback],
    ['own folder', dir, path.join(dir, 'tallowick')],
    ...(root ? [["another user's folder", other, fallback]] : []),
  ];
  for (const [name, value, want] of cases) {
    const env = value === undefined ? {} : { XDG_RUNTIME_DIR: value };
    assert.equal(runtimeDir(env), want, name);
  }
});

test('runtime folder: made 0700 when missing; a link, a file, one open to others or of another user is refused', (t) => {
  const dir = tmp();
  const made = path.join(dir, 'tallowick');
  const old = process.umask(0);
  try {
    assert.equal(prepareRuntimeDir(made), made);
  } finally {
    process.umask(old);
  }
  assert.equal(fs.statSync(made).mode & 0o777, 0o700);
  assert.equal(prepareRuntimeDir(made), made, 'an existing folder of ours is taken as it is');

  const open = path.join(dir, 'open');
  fs.mkdirSync(open, { mode: 0o755 });
  fs.chmodSync(open, 0o755);
  const link = path.join(dir, 'link');
  fs.symlinkSync(made, link);
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, 'x');
  const refused = [
    [open, `Laufzeitordner ${open} ist für andere zugänglich (Rechte 755, erwartet 700)`],
    [link, `Laufzeitordner ${link} ist ein symbolischer Link`],
    [file, `Laufzeitordner ${file} ist kein Ordner`],
    [path.join(dir, 'no', 'x'), new RegExp(`^Laufzeitordner ${dir}/no/x konnte nicht angelegt werden: ENOENT`)],
  ];
  if (root) {
    const theirs = path.join(dir, 'theirs');
    fs.mkdirSync(theirs, { mode: 0o700 });
    fs.chownSync(theirs, OTHER, OTHER);
    refused.push([theirs, `Laufzeitordner ${theirs} gehört einem anderen Benutzer (UID ${OTHER})`]);
  } else {
    t.diagnostic('another user\'s folder not checked: needs root');
  }
  for (const [p, message] of refused) assert.throws(() => prepareRuntimeDir(p), { message }, p);
});

test('daemon: without --pid-file the pid goes to the runtime folder; another user\'s socket path is refused', async (t) => {
  const dir = tmp();
  fs.chmodSync(dir, 0o700);
  const sock = path.join(dir, 'b.sock');
  const env = { HOME: dir, XDG_STATE_HOME: dir, XDG_RUNTIME_DIR: dir };
  const bridge = await runBridge({ query: scriptedQuery([]), argv: ['--socket', sock], env });
  const pidFile = path.join(dir, 'tallowick', 'claude-bridge.pid');
  try {
    assert.equal(fs.readFileSync(pidFile, 'utf8').trim(), String(process.pid));
    assert.equal(fs.statSync(path.join(dir, 'tallowick')).mode & 0o777, 0o700);
  } finally {
    bridge.close();
  }
  assert.equal(fs.existsSync(pidFile), false);

  if (!root) return t.diagnostic('another user\'s socket not checked: needs root');
  fs.writeFileSync(sock, '');
  fs.chownSync(sock, OTHER, OTHER);
  await assert.rejects(runBridge({ query: scriptedQuery([]), argv: ['--socket', sock], env }), {
    message: `${sock} gehört einem anderen Benutzer (UID ${OTHER})`,
  });
  assert.equal(fs.statSync(sock).uid, OTHER, 'the path is left as it was');
  assert.equal(fs.existsSync(pidFile), false);
});
