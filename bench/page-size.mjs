// Reads the embedded page table and the page build's module manifest and
// prints the sizes of the whole page, of the first route and of each module
// that is loaded on demand.
import { readFileSync } from 'node:fs';

const [tablePath, manifestPath] = process.argv.slice(2);
const table = new Map();
for (const m of readFileSync(tablePath, 'utf8').matchAll(/\{"([^"]+)", tw_page_blob \+ \d+, (\d+)u, (\d+)u\}/g)) {
  table.set(m[1], { packed: Number(m[2]), raw: Number(m[3]) });
}
if (table.size === 0) {
  console.error(`Keine eingebetteten Seitendateien in ${tablePath}`);
  process.exit(1);
}
const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));

const size = (file) => {
  const e = table.get('/' + file);
  if (!e) {
    console.error(`/${file} fehlt in der eingebetteten Seite: Build und Manifest passen nicht zusammen (make build).`);
    process.exit(1);
  }
  return e;
};

// Files a manifest entry needs before it runs: its own file, its static imports, their styles.
function closure(keys) {
  const files = new Set();
  const seen = new Set();
  const walk = (key) => {
    if (seen.has(key)) return;
    seen.add(key);
    const entry = manifest[key];
    files.add(entry.file);
    for (const css of entry.css ?? []) files.add(css);
    for (const dep of entry.imports ?? []) walk(dep);
  };
  keys.forEach(walk);
  return files;
}

const sum = (files) =>
  [...files].reduce((a, f) => { const e = size(f); return { packed: a.packed + e.packed, raw: a.raw + e.raw }; }, { packed: 0, raw: 0 });

let total = { packed: 0, raw: 0 };
for (const e of table.values()) total = { packed: total.packed + e.packed, raw: total.raw + e.raw };

const nodeOf = (routeFile) =>
  Object.keys(manifest).find((k) => /nodes\/\d+\.js$/.test(k) &&
    readFileSync(k.startsWith('.svelte-kit') ? `ui/${k}` : k, 'utf8').includes(`src/routes/${routeFile}"`));
const entries = Object.keys(manifest).filter((k) => manifest[k].isEntry && /entry\.js$|client-optimized\/app\.js$/.test(k));
const first = closure([...entries, nodeOf('+layout.svelte'), nodeOf('+page.svelte')]);
const firstSize = sum(first);
for (const f of ['index.html', '_app/env.js']) if (table.has('/' + f)) {
  firstSize.packed += table.get('/' + f).packed;
  firstSize.raw += table.get('/' + f).raw;
  first.add(f);
}

console.log(`total ${total.packed} ${total.raw}`);
console.log(`first-route ${firstSize.packed} ${firstSize.raw}`);
for (const [key, entry] of Object.entries(manifest)) {
  if (!entry.isDynamicEntry && !(entry.isEntry && key.includes('/nodes/'))) continue;
  if (first.has(entry.file)) continue;
  const later = [...closure([key])].filter((f) => !first.has(f));
  const s = sum(later);
  console.log(`${entry.src ?? key} ${s.packed} ${s.raw}`);
}
