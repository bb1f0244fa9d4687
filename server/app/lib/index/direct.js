'use strict';
// A page of a folder the index has not read yet, read straight from the
// folder: its entries streamed one at a time, of which only the first
// `offset + limit` in listing order (folders first, then by name) are
// kept, so a folder of any size costs the heap one page or so. Links count
// by what they lead to, and only when that is inside the library.

const fs = require('node:fs');
const path = require('node:path');
const { fromFs, toFs } = require('../fsname');
const { inside } = require('../safepath');
const { sortKey } = require('./fold');

// The furthest entry a direct read serves; past it the page waits for the
// index's read of the folder.
const MAX_DIRECT = 5000;

function before(a, b) {
  if (a.isdir !== b.isdir) return a.isdir ? -1 : 1;
  if (a.key !== b.key) return a.key < b.key ? -1 : 1;
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

// { total, entries: [{ name, isdir, kind }] } of the page `offset`,
// `limit` of the folder `real`.
async function directPage(real, { offset, limit, kindByName, roots }) {
  const keep = offset + limit;
  let kept = [];
  let total = 0;
  const add = (name, isdir) => {
    total += 1;
    kept.push({ name, isdir, key: sortKey(name) });
    if (kept.length >= 2 * keep + 64) {
      kept.sort(before);
      kept.length = keep;
    }
  };
  const realRoots = roots.realRoots().map((r) => r.real);
  const dir = await fs.promises.opendir(toFs(real), { encoding: 'buffer', bufferSize: 512 });
  try {
    for await (const d of dir) {
      if (d.name[0] === 0x2e) continue; // hidden
      const name = fromFs(d.name);
      if (d.isDirectory() || d.isFile()) { add(name, d.isDirectory()); continue; }
      if (!d.isSymbolicLink()) continue;
      try {
        const target = fromFs(await fs.promises.realpath(toFs(path.join(real, name)), { encoding: 'buffer' }));
        const s = await fs.promises.stat(toFs(target));
        if (realRoots.some((r) => inside(target, r)) && (s.isFile() || s.isDirectory())) add(name, s.isDirectory());
      } catch { /* a broken link */ }
    }
  } finally {
    await dir.close().catch(() => {});
  }
  kept.sort(before);
  kept = kept.slice(offset, keep);
  return { total, entries: kept.map((e) => ({ name: e.name, isdir: e.isdir, kind: e.isdir ? 'folder' : kindByName(e.name) })) };
}

module.exports = { directPage, MAX_DIRECT };
