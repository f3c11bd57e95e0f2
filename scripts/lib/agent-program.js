// Where the agent program that the SDK package bundles lives on this
// installation. The SDK ships it in a package of its own per platform; node's
// module resolution from scripts/ finds the one npm installed.
const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');

// The folder of Tallowick's sources (or of its installed bridge bundle).
const tallowickDir = path.resolve(__dirname, '..', '..');

function platformPackages(platform = process.platform, arch = process.arch) {
  const base = '@anthropic-ai/claude-agent-sdk';
  if (platform === 'linux') return [`${base}-linux-${arch}`, `${base}-linux-${arch}-musl`];
  return [`${base}-${platform}-${arch}`];
}

// The full path of the bundled agent program, or null when none is installed.
function agentProgramPath() {
  const exe = process.platform === 'win32' ? 'claude.exe' : 'claude';
  const bases = [createRequire(path.join(__dirname, '..', 'package.json'))];
  try {
    // The platform package is the SDK's own dependency: it may sit beside the SDK only.
    bases.push(createRequire(bases[0].resolve('@anthropic-ai/claude-agent-sdk')));
  } catch {}
  for (const req of bases) {
    for (const name of platformPackages()) {
      try {
        const p = req.resolve(`${name}/${exe}`);
        if (fs.statSync(p).isFile()) return p;
      } catch {}
    }
  }
  return null;
}

// Whether `make login` works in Tallowick's folder (a source tree, not a bundle).
function hasLoginTarget(dir = tallowickDir) {
  try {
    return /^login:/m.test(fs.readFileSync(path.join(dir, 'Makefile'), 'utf8'));
  } catch {
    return false;
  }
}

// The text a turn answers with when the agent program is not logged in: it
// names the commands that work on this installation.
function notLoggedInText({ program = agentProgramPath(), makeLogin = hasLoginTarget(), dir = tallowickDir } = {}) {
  const key = 'oder ANTHROPIC_API_KEY setzen.';
  if (makeLogin && program)
    return `❌ Nicht angemeldet: bitte im Tallowick-Ordner (${dir}) \`make login\` ausführen (oder \`${program}\` starten) und dort /login eingeben, ${key}`;
  if (makeLogin) return `❌ Nicht angemeldet: bitte im Tallowick-Ordner (${dir}) \`make login\` ausführen und dort /login eingeben, ${key}`;
  if (program) return `❌ Nicht angemeldet: bitte \`${program}\` starten und dort /login eingeben, ${key}`;
  return `❌ Nicht angemeldet: bitte das mit dem SDK gebündelte Agenten-Programm starten und dort /login eingeben, ${key}`;
}

module.exports = { tallowickDir, agentProgramPath, hasLoginTarget, notLoggedInText };
