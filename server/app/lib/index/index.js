'use strict';
// The library's index as the rest of the server sees it: the database,
// the indexer that keeps it, the events the pages listen to, and the
// store of failed thumbnails. The database is `library.db` in the
// server's data folder.

const path = require('node:path');
const fs = require('node:fs');
const { toFs } = require('../fsname');
const { IndexDb, text } = require('./db');
const { directPage, MAX_DIRECT } = require('./direct');
const { Indexer, NAMED, INDEXED } = require('./indexer');
const { Events } = require('./events');
const { FailStore } = require('./failstore');
const { takeOver } = require('./takeover');
const views = require('./views');

const PROGRESS_TICK_MS = 1000;

class LibraryIndex {
  constructor({ dataDir, cacheDir, roots, log, env = process.env }) {
    this.log = log;
    this.roots = roots;
    this.env = env;
    this.db = new IndexDb(path.join(dataDir, 'library.db'), { log });
    takeOver(this.db, cacheDir, log);
    this.failed = new FailStore(this.db);
    this.events = new Events({ progress: () => this.progress(), roots: () => roots.realRoots().map((r) => r.real) });
    this.indexer = null;
  }

  // Starts keeping the index, with `library` reading facts.
  start({ library, agent, probe }) {
    this.indexer = new Indexer({ db: this.db, roots: this.roots, library, agent, probe, log: this.log, env: this.env });
    this.indexer.on('changed', (folder) => this.events.changed(folder));
    this.indexer.on('progress', () => this.events.progressed());
    this.tick = setInterval(() => {
      if (this.indexer.progress().state !== 'watching') this.events.progressed();
    }, PROGRESS_TICK_MS);
    this.tick.unref();
    this.indexer.start();
  }

  // The library's folders changed: what left goes, what came is read.
  rootsChanged() {
    if (this.indexer) this.indexer.rescan('roots');
  }

  stop() {
    clearInterval(this.tick);
    if (this.indexer) this.indexer.stop();
    this.events.stop();
  }

  close() {
    this.stop();
    this.db.close();
  }

  progress() {
    return this.indexer ? this.indexer.progress() : { state: 'scanning', files: 0, folders: 0, done: 0, total: 0 };
  }

  // A folder's page from the index: { indexed, total, rows, folderId }. A
  // folder it never read is read now in the background, and its first
  // pages meanwhile come from the folder itself (direct.js), by name.
  async folderPage(real, options) {
    const known = this.db.folder(real);
    if ((!known || known.state < NAMED) && options.offset + options.limit <= MAX_DIRECT) {
      // The index's own reading waits meanwhile: both run on this thread.
      this.indexer.directReads += 1;
      let direct;
      try {
        direct = await directPage(real, { ...options, kindByName: (n) => this.indexer.library.kindByName(n), roots: this.roots });
      } finally {
        this.indexer.directReads -= 1;
      }
      const named = this.indexer.readSoon(real);
      const rows = await Promise.all(direct.entries.map(async (e) => {
        let st;
        try { st = await fs.promises.stat(toFs(path.join(real, e.name))); } catch { return null; }
        return {
          id: 0, name: e.name, isdir: e.isdir ? 1 : 0, kind: e.kind, size: e.isdir ? null : st.size, mtime: st.mtimeMs,
          ino: st.ino, added: null, taken: Math.floor(st.mtimeMs), width: null, height: null, facts: null, todo: e.isdir ? 0 : 1,
        };
      }));
      return { indexed: false, total: direct.total, rows: rows.filter(Boolean), folderId: null, named };
    }
    const f = await this.indexer.ensure(real);
    if (!f) return { indexed: false, total: 0, rows: [] };
    const indexed = this.db.folder(real).state === INDEXED;
    // Until every entry's status is in, a folder is shown by name.
    const page = views.folderPage(this.db, f.id, indexed ? options : { ...options, sort: 'name', order: 'asc' });
    return { indexed, ...page, folderId: f.id };
  }

  // The names of the folder from `from` on, `n` of them, in listing order
  // (for the background thumbnail run).
  folderNames(folderId, from, n) {
    return views.folderPage(this.db, folderId, { offset: from, limit: n }).rows.map((r) => text(r.name));
  }

  folderSize(folderId) {
    return this.db.get('SELECT count(*) AS n FROM entries WHERE folder = ?', [folderId]).n;
  }

  search(words, options) { return views.search(this.db, words, options); }

  timeline(options) { return views.timeline(this.db, options); }

  recent(options) { return views.recent(this.db, options); }

  artists(options) { return views.artists(this.db, options); }

  albums(options) { return views.albums(this.db, options); }

  album(options) { return views.album(this.db, options); }

  // Facts of the file `real` of status `st` as the index keeps them.
  knownFacts(real, st) {
    return this.indexer ? this.indexer.knownFacts(real, st) : undefined;
  }

  keepFacts(real, st, facts) {
    return this.indexer ? this.indexer.keepFacts(real, st, facts) : false;
  }

  setThumb(real, state) {
    this.db.setThumb(real, state);
  }

  // Fills in what a page shows that is not known yet: the statuses of
  // its entries, and facts read within `waitMs` (the rest goes on).
  async fillPage(real, folderId, rows, waitMs) {
    return this.indexer.fillPage(real, folderId, rows, waitMs);
  }

  // Facts an earlier server read for this key (see takeover.js), once.
  earlierFacts(key) {
    const row = this.db.get('SELECT facts FROM earlier_facts WHERE key = ?', [key]);
    if (!row) return undefined;
    this.db.run('DELETE FROM earlier_facts WHERE key = ?', [key]);
    try { return JSON.parse(row.facts); } catch { return undefined; }
  }
}

module.exports = { LibraryIndex, NAMED, INDEXED };
