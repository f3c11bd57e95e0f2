// What the window fetched at start, from the page origin's request log
// (bench/scheme_log.so: "<start ms> <end ms> <status> <bytes> <uri>" per
// request), against the embedded page table (Brotli-compressed sizes, as the
// program carries them) and the page build's module manifest. Prints the
// whole embedded page, the first page (files, requests, compressed and served
// bytes, the files fetched more than once) and one line per module loaded
// later; then the verdict line. Exit 1 when a file was fetched more than once.
//   node bench/page-size.mjs <page_files_data.cpp> <manifest.json> <request log>
import { readFileSync } from 'node:fs';

const [tablePath, manifestPath, logPath] = process.argv.slice(2);
const table = new Map();
for (const m of readFileSync(tablePath, 'utf8').matchAll(/\{"([^"]+)", tw_page_blob \+ \d+, (\d+)u, (\d+)u\}/g)) {
  table.set(m[1], { packed: Number(m[2]), raw: Number(m[3]) });
}
if (table.size === 0) {
  console.error(`Keine eingebetteten Seitendateien in ${tablePath}`);
  process.exit(1);
}
const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));
const requests = readFileSync(logPath, 'utf8')
  .split('\n')
  .filter(Boolean)
  .map((line) => {
    const [start, end, status, bytes, uri] = line.split(' ');
    return { start: Number(start), end: Number(end), status: Number(status), bytes: Number(bytes), uri };
  });
if (requests.length === 0) {
  console.error(`Keine Anfragen an die Seite in ${logPath}: das Fenster hat nichts geholt`);
  process.exit(1);
}

// The embedded file a request names ("/" is index.html).
const fileOf = (uri) => {
  const path = new URL(uri).pathname;
  return path === '/' ? '/index.html' : path;
};
const count = new Map();
for (const r of requests) count.set(fileOf(r.uri), (count.get(fileOf(r.uri)) ?? 0) + 1);
const packed = (f) => table.get(f)?.packed ?? 0;
const files = [...count.keys()];
const twice = files.filter((f) => count.get(f) > 1);
const missing = requests.filter((r) => r.status !== 200);
const packedFiles = files.reduce((a, f) => a + packed(f), 0);
const packedRequests = requests.reduce((a, r) => a + packed(fileOf(r.uri)), 0);
const served = requests.reduce((a, r) => a + Math.max(0, r.bytes), 0);
const t0 = Math.min(...requests.map((r) => r.start));
const last = Math.max(...requests.map((r) => r.end));

let total = { packed: 0, raw: 0 };
for (const e of table.values()) total = { packed: total.packed + e.packed, raw: total.raw + e.raw };
console.log(`total ${total.packed} ${total.raw}  (die ganze eingebettete Seite: komprimiert, roh)`);
console.log(
  `first-page ${files.length} Dateien, ${requests.length} Anfragen, ${packedFiles} Bytes komprimiert ` +
    `(${packedRequests} über alle Anfragen), ${served} Bytes ausgeliefert; ` +
    `erste bis letzte Anfrage ${(last - t0).toFixed(0)} ms`
);
if (missing.length) console.log(`  ohne 200: ${missing.map((r) => `${r.status} ${r.uri}`).join(', ')}`);
if (twice.length) {
  console.log(`  mehrfach geholt (${twice.length} Dateien):`);
  for (const f of twice.sort()) console.log(`    ${count.get(f)}× ${f} (${packed(f)} Bytes komprimiert)`);
}

// Modules loaded on demand that the start did not fetch, with what they add.
function closure(key) {
  const out = new Set();
  const seen = new Set();
  const walk = (k) => {
    if (seen.has(k) || !manifest[k]) return;
    seen.add(k);
    out.add('/' + manifest[k].file);
    for (const css of manifest[k].css ?? []) out.add('/' + css);
    for (const dep of manifest[k].imports ?? []) walk(dep);
  };
  walk(key);
  return out;
}
for (const [key, entry] of Object.entries(manifest)) {
  if (!entry.isDynamicEntry || count.has('/' + entry.file)) continue;
  const later = [...closure(key)].filter((f) => !count.has(f));
  console.log(`later ${entry.src ?? key} ${later.reduce((a, f) => a + packed(f), 0)}`);
}

const ok = twice.length === 0 && missing.length === 0;
const extra = missing.length ? `, ${missing.length} Anfragen ohne 200` : '';
console.log(
  `${ok ? 'ok     ' : 'missed '} page-size: ${twice.length} von ${files.length} Dateien mehrfach geholt ` +
    `(${requests.length} Anfragen${extra}) (Ziel: jede Datei einmal)`
);
process.exit(ok ? 0 : 1);
