'use strict';
// Paths asked for by URL are honoured only inside the chosen library
// folders. A path must be absolute, without "..", "." or empty segments;
// it is then resolved with every symbolic link followed, and the real path
// must lie in the real path of one library folder. Paths are in the form of
// fsname.js (bytes that are not UTF-8 kept as lone surrogates).

const fs = require('node:fs');
const path = require('node:path');
const { fromFs, toFs, isCanonical } = require('./fsname');

class PathError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function checkShape(raw) {
  if (typeof raw !== 'string' || raw === '') throw new PathError(400, 'Missing path');
  if (raw.length > 4096 || raw.includes('\0') || !isCanonical(raw)) throw new PathError(400, 'Invalid path');
  if (!raw.startsWith('/')) throw new PathError(400, 'Path must be absolute');
  const parts = raw.split('/').slice(1);
  if (parts.length && parts[parts.length - 1] === '') parts.pop(); // one trailing slash is fine
  if (parts.some((p) => p === '..' || p === '.' || p === '')) throw new PathError(400, 'Invalid path');
}

function inside(real, root) {
  return real === root || real.startsWith(root.endsWith('/') ? root : root + '/');
}

// The real paths of the library folders are looked up once and kept for
// ROOTS_MS, and looked up again at once when a path seems to lie outside
// them all (a folder moved or replaced by a link meanwhile): a request
// costs no walk of every folder's path, and a change is seen within
// ROOTS_MS at most.
const ROOTS_MS = 1000;
// Paths whose resolution is remembered (see resolveRecent).
const RECENT_PATHS = 4096;

class LibraryRoots {
  constructor(folders = []) { this.set(folders); }

  set(folders) {
    this.folders = folders.slice();
    this.known = null;
    this.knownAt = 0;
    this.recent = new Map(); // asked path -> { where, at }, oldest first
  }

  // The real paths of the library folders that exist now; `fresh` looks
  // them up again.
  realRoots(fresh = false) {
    const now = Date.now();
    if (!fresh && this.known && now - this.knownAt < ROOTS_MS && now >= this.knownAt) return this.known;
    const out = [];
    for (const folder of this.folders) {
      try {
        out.push({ folder, real: fs.realpathSync(folder) });
      } catch { /* a folder that is gone counts for nothing */ }
    }
    this.known = out;
    this.knownAt = now;
    return out;
  }

  // The library folder whose real path holds the real path `real`, or
  // undefined; the folders are looked up again before saying no.
  rootOf(real) {
    return this.realRoots().find((r) => inside(real, r.real)) || this.realRoots(true).find((r) => inside(real, r.real));
  }

  // resolve(raw), remembered for ROOTS_MS: for the many small requests of
  // a page (thumbnails), whose real path is then read as it is now (the
  // file's status) and whose files are opened as openLibraryFile opens
  // them. What is remembered is a real path that lay inside the library.
  async resolveRecent(raw) {
    const now = Date.now();
    const known = this.recent.get(raw);
    if (known && now - known.at < ROOTS_MS && now >= known.at) return known.where;
    const where = await this.resolve(raw);
    this.recent.delete(raw);
    this.recent.set(raw, { where, at: now });
    if (this.recent.size > RECENT_PATHS) this.recent.delete(this.recent.keys().next().value);
    return where;
  }

  // Returns { path, real, root, rootReal } for a path inside the library, or throws
  // PathError with the HTTP status to answer.
  async resolve(raw) {
    checkShape(raw);
    const shown = path.resolve(raw);
    const near = (roots) => roots.some((r) => inside(shown, r.folder) || inside(shown, r.real));
    // Refuse before touching the file system when no root could hold it.
    if (!near(this.realRoots()) && !near(this.realRoots(true))) {
      throw new PathError(403, 'Path is outside the library folders');
    }
    let real;
    try {
      real = fromFs(await fs.promises.realpath(toFs(shown), { encoding: 'buffer' }));
    } catch {
      throw new PathError(404, 'No such file');
    }
    const root = this.rootOf(real);
    if (!root) throw new PathError(403, 'Path is outside the library folders');
    return { path: shown, real, root: root.folder, rootReal: root.real };
  }
}

module.exports = { LibraryRoots, PathError, checkShape, inside };
