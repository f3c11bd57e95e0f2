// The user's own folder for the bridge's runtime files, by the same rule as
// the host (src/common/runtime_dir.cpp): $XDG_RUNTIME_DIR/tallowick when
// XDG_RUNTIME_DIR is an absolute path to a folder of this user, else
// /tmp/tallowick-<uid>.
const fs = require('node:fs');
const path = require('node:path');

function runtimeDir(env = process.env) {
  const uid = process.geteuid();
  const x = env.XDG_RUNTIME_DIR;
  if (x && x.startsWith('/')) {
    try {
      const st = fs.statSync(x);
      if (st.isDirectory() && st.uid === uid) return path.join(x, 'tallowick');
    } catch {}
  }
  return `/tmp/tallowick-${uid}`;
}

// Creates `dir` with mode 0700 when it is missing; throws the German error
// naming it when it is a link, no folder, another user's or open to others.
function prepareRuntimeDir(dir) {
  try {
    fs.mkdirSync(dir, { mode: 0o700 });
  } catch (e) {
    if (e.code !== 'EEXIST') throw new Error(`Laufzeitordner ${dir} konnte nicht angelegt werden: ${e.message}`);
  }
  const st = fs.lstatSync(dir);
  if (st.isSymbolicLink()) throw new Error(`Laufzeitordner ${dir} ist ein symbolischer Link`);
  if (!st.isDirectory()) throw new Error(`Laufzeitordner ${dir} ist kein Ordner`);
  if (st.uid !== process.geteuid()) throw new Error(`Laufzeitordner ${dir} gehört einem anderen Benutzer (UID ${st.uid})`);
  if (st.mode & 0o077)
    throw new Error(`Laufzeitordner ${dir} ist für andere zugänglich (Rechte ${(st.mode & 0o7777).toString(8)}, erwartet 700)`);
  return dir;
}

module.exports = { runtimeDir, prepareRuntimeDir };
