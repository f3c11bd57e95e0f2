// Finds import circles among the page's own files under src/: every static,
// type-only, re-exporting and dynamic import of .ts, .js and .svelte files
// (the <script> blocks), with `$lib` resolved. Exits 1 when a circle turns up
// that is not in KNOWN_CYCLES, or when a known one is gone (so the list stays
// true); `--graph` prints every edge instead.
//
//   node test/import-cycles.mjs [--graph]
import { readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

// The circles allowed, each as its files (relative to src/) in import order
// from any start. None: the page's modules import each other in one direction.
const KNOWN_CYCLES = [];

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'src');
const LIB = join(SRC, 'lib');
const SOURCE = /\.(ts|js|svelte)$/;

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path, out);
    else if (SOURCE.test(name)) out.push(path);
  }
  return out;
}

/** The code of a file: a Svelte file's <script> blocks, anything else whole. */
function code(path) {
  const text = readFileSync(path, 'utf8');
  if (!path.endsWith('.svelte')) return text;
  return [...text.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]).join('\n');
}

/** The file an import names, or null for packages, `$app` and files outside src/. */
function target(from, spec) {
  let base;
  if (spec === '$lib' || spec.startsWith('$lib/')) base = join(LIB, spec.slice(4));
  else if (spec.startsWith('.')) base = resolve(dirname(from), spec);
  else return null;
  for (const path of [base, `${base}.ts`, `${base}.js`, `${base}.svelte`, join(base, 'index.ts'), join(base, 'index.js')]) {
    if (existsSync(path) && statSync(path).isFile()) return path.startsWith(SRC + sep) ? path : null;
  }
  throw new Error(`${relative(SRC, from)}: Import "${spec}" nicht gefunden`);
}

const name = (path) => relative(SRC, path).split(sep).join('/');

const graph = new Map();
for (const file of walk(SRC)) {
  const imports = ts.preProcessFile(code(file), true, true).importedFiles.map((f) => target(file, f.fileName));
  graph.set(name(file), [...new Set(imports.filter(Boolean).map(name))].sort());
}

if (process.argv.includes('--graph')) {
  for (const [from, tos] of [...graph].sort()) for (const to of tos) console.log(`${from} -> ${to}`);
  process.exit(0);
}

/**
 * Every elementary circle, each once: a circle is found from its smallest file
 * and runs only through files greater than that one.
 */
function cycles() {
  const found = [];
  const nodes = [...graph.keys()].sort();
  for (const start of nodes) {
    const path = [start];
    const onPath = new Set(path);
    const step = (node) => {
      for (const next of graph.get(node) ?? []) {
        if (next === start) found.push([...path]);
        else if (next > start && !onPath.has(next)) {
          path.push(next);
          onPath.add(next);
          step(next);
          onPath.delete(next);
          path.pop();
        }
      }
    };
    step(start);
  }
  return found;
}

/** A circle written from its smallest file, so each reads the same from any start. */
function key(cycle) {
  const i = cycle.indexOf([...cycle].sort()[0]);
  return [...cycle.slice(i), ...cycle.slice(0, i)].join(' -> ');
}

const known = new Set(KNOWN_CYCLES.map(key));
const present = new Set(cycles().map(key));
const added = [...present].filter((c) => !known.has(c));
const gone = [...known].filter((c) => !present.has(c));

for (const c of added) console.log(`Neuer Import-Kreis: ${c}`);
for (const c of gone) console.log(`Bekannter Import-Kreis besteht nicht mehr, aus KNOWN_CYCLES streichen: ${c}`);
if (added.length || gone.length) process.exit(1);
console.log(`${graph.size} Dateien, keine neuen Import-Kreise (bekannt: ${known.size})`);
