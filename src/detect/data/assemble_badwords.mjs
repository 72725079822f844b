// Assembles badwords.txt (the built-in bad-words list) from permissively licensed npm word lists,
// our own additions (extra.txt) and our removals (exclude.txt), following the list policy in
// POLICY.md. The build embeds badwords.txt as it is. Run from any directory with Node 18 or later:
//
//   node src/detect/data/assemble_badwords.mjs
//
// Fetching uses `npm pack` into a temporary directory; the build itself never touches the network.
// The licences of the sources are in LICENSES.md beside this script.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const listPath = path.join(here, 'badwords.txt');

// name@version -> function(package dir) returning the English entries.
const sources = {
  'cuss@2.2.0': async (dir) => {
    const { cuss } = await import(pathToFileURL(path.join(dir, 'index.js')));
    // Rating 0 marks words that are "likely not profane in most contexts".
    return Object.keys(cuss).filter((w) => cuss[w] >= 1);
  },
  'badwords-list@1.0.0': (dir) => createRequire(import.meta.url)(path.join(dir, 'lib', 'array.js')),
  'naughty-words@1.2.0': (dir) => JSON.parse(fs.readFileSync(path.join(dir, 'en.json'), 'utf8')),
  'profane-words@2.1.0': (dir) => JSON.parse(fs.readFileSync(path.join(dir, 'words.json'), 'utf8')),
  '@2toad/profanity@3.3.0': (dir) =>
    createRequire(import.meta.url)(path.join(dir, 'dist', 'data', 'profane-words.js')).profaneWords.get('en'),
};

// The normalisation of the detector (cleanWord): lower case, then the eight punctuation marks
// . , ! ? ; : " ' stripped from both ends, then white space stripped from both ends.
export function cleanWord(text) {
  return text.toLowerCase().replace(/^[.,!?;:"']+|[.,!?;:"']+$/g, '').trim();
}

// The forms in which the detector matches a transcript word on its own (see Detect in
// profanity_detector.h): as it is, without a trailing clitic, and for hyphenated words joined and
// split at the hyphens. Masked forms ("f***") are left out: list entries hold no masks.
const clitics = ["'s", "'ll", "'re", "'d", "'ve", "n't"];
function withoutClitic(w) {
  const c = clitics.find((c) => w.length > c.length && w.endsWith(c));
  return c ? w.slice(0, -c.length) : '';
}
function looseForms(w) {
  const forms = [w, withoutClitic(w)].filter((f) => f !== '');
  for (const f of [...forms]) {
    if (!f.includes('-')) continue;
    const parts = f.split('-').map(cleanWord);
    forms.push(parts.join(''), ...parts, ...parts.map(withoutClitic));
  }
  return forms.filter((f) => f !== '');
}

// The policy's rule for phrases: a phrase that holds a word the list flags on its own adds nothing
// but the muting of its other, harmless words ("what the fuck"), so it is dropped.
export function dropRedundantPhrases(entries) {
  const single = new Set(entries.filter((e) => !/\s/.test(e)));
  const flagsAlone = (w) => looseForms(w).some((f) => single.has(f));
  return entries.filter((e) => !/\s/.test(e) || !e.split(/\s+/).some(flagsAlone));
}

function readLines(file) {
  return fs
    .readFileSync(path.join(here, file), 'utf8')
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '' && !l.startsWith('#'));
}

async function fetchSource(spec, tmp) {
  const tgz = execFileSync('npm', ['pack', '--silent', spec], { cwd: tmp, encoding: 'utf8' }).trim().split('\n').pop();
  const dir = path.join(tmp, tgz.replace(/\.tgz$/, ''));
  fs.mkdirSync(dir);
  execFileSync('tar', ['xzf', path.join(tmp, tgz), '-C', dir]);
  return path.join(dir, 'package');
}

async function assemble() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'badwords-'));
  const excluded = new Set(readLines('exclude.txt').map(cleanWord));
  const seen = new Set();
  const out = [];
  const add = (w) => {
    const c = cleanWord(w);
    if (c === '' || excluded.has(c) || seen.has(c)) return;
    seen.add(c);
    out.push(c);
  };
  try {
    for (const [spec, read] of Object.entries(sources)) {
      const words = await read(await fetchSource(spec, tmp));
      words.forEach(add);
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  readLines('extra.txt').forEach(add);
  const list = dropRedundantPhrases(out).sort();
  fs.writeFileSync(
    listPath,
    '# The built-in bad-words list, made by assemble_badwords.mjs; see LICENSES.md. Do not edit by hand.\n' +
      list.join('\n') +
      '\n',
  );
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  await assemble();
}
