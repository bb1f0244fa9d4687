'use strict';
// The application's floors (Trovia/src/<folder>, one library each): the
// build shows a floor only its own folder and those below, which holds only
// when every include of an application header is written from src with its
// folder ("core/TRCfg.h"). A bare name would be found beside the file, and a
// path with ".." around the include path: both are refused here.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const SRC = path.resolve(__dirname, '..', '..', 'Trovia', 'src');

function sources(dir, rel = '') {
  return fs.readdirSync(path.join(dir, rel), { withFileTypes: true }).flatMap((e) => {
    const p = path.posix.join(rel, e.name);
    if (e.isDirectory()) return sources(dir, p);
    return /\.(h|cpp)$/.test(e.name) ? [p] : [];
  });
}

test('every include of an application header names its floor folder', () => {
  const files = sources(SRC);
  const headers = new Map(files.filter((f) => f.endsWith('.h')).map((f) => [path.posix.basename(f), f]));
  assert.ok(headers.size > 0, 'the headers are found');
  const wrong = [];
  for (const file of files) {
    const text = fs.readFileSync(path.join(SRC, file), 'utf8');
    for (const m of text.matchAll(/^\s*#\s*include\s*"([^"]+)"/gm)) {
      const header = headers.get(path.posix.basename(m[1]));
      if (header && m[1] !== header) wrong.push(`${file}: "${m[1]}" should be "${header}"`);
    }
  }
  assert.deepStrictEqual(wrong, []);
});
