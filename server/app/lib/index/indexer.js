'use strict';
// Keeps the index of the library folders: reads every folder in the
// background (its names first, then each entry's status), then the facts
// of the files whose name does not tell enough, and keeps it all current
// from what the watcher reports. A folder a page asks for that was never
// read is read at once, names first: the page is served from the index
// while the rest goes on.
//
// A folder is read an entry at a time and written in batches, one
// transaction each; what the server holds at any moment is one batch, so
// a folder of any size fits the small heap. Folders still to read are the
// index's own rows (state below INDEXED), not a list in memory.

const fs = require('node:fs');
const path = require('node:path');
const { EventEmitter } = require('node:events');
const { fromFs, toFs } = require('../fsname');
const { inside } = require('../safepath');
const { openLibraryFile } = require('../filesend');
const { fold, sortKeyOfFolded } = require('./fold');
const { factsColumns, categoryOf } = require('./rows');
const { text } = require('./db');
const { Watcher } = require('./watcher');
const { SETTLING_MS } = require('../facts');

// A folder's state in the index.
const NEW = 0;
const NAMED = 1; // its names are in; statuses may be missing
const INDEXED = 2;

// Entries written in one transaction, and statuses read at the same time.
const BATCH = 2000;
const STAT_BATCH = 2048;
// Files whose facts are read at the same time, per agent and probe.
const FACTS_AHEAD = 2;
// Names one burst of watch events may carry before the whole folder is
// read again instead.
const MAX_EVENT_NAMES = 256;
// A pass over the files to read that kept nothing is followed by the next
// this much later (or when something changes).
const FACTS_RETRY_MS = 30000;
// Facts read are written this many at a time, or this long after the first.
const FACTS_BATCH = 256;
const FACTS_DELAY_MS = 200;

const yieldNow = () => new Promise((resolve) => setImmediate(resolve));

class Indexer extends EventEmitter {
  // `library`: what reads facts (factsOf) and knows kinds by name (kindOf).
  constructor({ db, roots, library, agent, probe, log, env = process.env }) {
    super();
    this.db = db;
    this.roots = roots;
    this.library = library;
    this.agent = agent;
    this.probe = probe;
    this.log = log;
    this.state = 'scanning';
    this.syncing = new Map(); // real folder -> promise of its read
    this.stopped = false;
    this.wake = null;
    this.factsWake = null;
    this.factsDone = 0;
    this.watcher = new Watcher({
      log,
      limit: Number(env.TROVIA_WATCH_LIMIT) || undefined,
      rescanMs: Number(env.TROVIA_RESCAN_MS) || undefined,
      onChange: (folder, names) => this.changed(folder, names),
      onRescan: () => this.rescan('rescanning'),
    });
    this.counts = null;
    this.countsAt = 0;
    this.pendingFacts = new Map(); // entry id -> facts read, to be written
    this.directReads = 0; // pages reading a folder directly (see index.js)
    this.factsTimer = null;
    // Files whose facts the background run reads at a time (0: none, the
    // pages alone ask); by default a few for each agent and probe.
    const readers = parseInt(env.TROVIA_INDEX_READERS ?? '', 10);
    this.readers = Number.isSafeInteger(readers) && readers >= 0 ? readers : null;
  }

  start() {
    this.rescan('scanning');
    this.runFacts().catch((e) => this.log.error(`Facts run failed: ${e.stack || e}`));
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.settleTimer);
    this.flushFacts();
    this.watcher.stop();
    if (this.wake) this.wake();
    if (this.factsWake) this.factsWake();
  }

  // Reads the whole library again: new roots, a periodic rescan where
  // folders are not watched, or the start.
  rescan(state) {
    if (this.scanning) { this.again = state; return; }
    this.scanning = this.scan(state)
      .catch((e) => this.log.error(`Library scan failed: ${e.stack || e}`))
      .finally(() => {
        this.scanning = null;
        if (this.again && !this.stopped) { const s = this.again; this.again = null; this.rescan(s); }
      });
  }

  async scan(state) {
    this.state = state;
    const started = Date.now();
    const roots = this.roots.realRoots().map((r) => r.real);
    const gone = this.db.dropOutside(roots);
    if (gone) {
      for (const f of [...this.watcher.watches.keys()]) if (!roots.some((r) => inside(f, r))) this.watcher.unwatch(f);
      this.emit('changed', null);
    }
    for (const root of roots) this.db.transaction(() => this.db.ensureFolder(root, null));
    // Every folder is looked at once in a rescan; one whose time changed
    // (or never read) is read again.
    const pass = Date.now();
    this.passAt = pass;
    let after = 0;
    for (;;) {
      if (this.stopped) return;
      const folders = this.db.foldersAfter(after, 64);
      if (!folders.length) break;
      for (const f of folders) {
        after = f.id;
        if (!roots.some((r) => inside(f.path, r))) continue;
        let st;
        try { st = await fs.promises.stat(toFs(f.path)); } catch { st = null; }
        if (!st || !st.isDirectory()) {
          this.db.transaction(() => this.db.dropFolder(f.path));
          this.emit('changed', path.dirname(f.path));
          continue;
        }
        // Read meanwhile (a page asked for it) counts as read.
        const now = this.db.folder(f.path) || f;
        // A folder that is not watched is read again whole in a periodic
        // rescan: a file's change does not change its folder's time.
        const unwatched = state === 'rescanning' && !this.watcher.watches.has(f.path);
        if (now.state < INDEXED || now.mtime !== st.mtimeMs || unwatched) await this.sync(f.path, { stats: true });
        this.watcher.watch(f.path);
      }
    }
    this.state = 'watching';
    const took = Date.now() - started;
    if (state !== 'rescanning' || took > 1000) this.log.info(`Library read in ${took} ms: ${JSON.stringify(this.progress())}`);
    this.emit('progress');
  }

  // Reads the folder `real` into the index (one read at a time per
  // folder): its names, and with `stats` every entry's status too.
  // `statusesOnly`: the names were just read (see ensure).
  async sync(real, { stats = true, statusesOnly = false } = {}) {
    const running = this.syncing.get(real);
    if (running) {
      await running;
      if (!stats) return;
      const f = this.db.folder(real);
      if (f && f.state === INDEXED) return;
    }
    const work = (statusesOnly ? this.statusesNow(real) : this.syncNow(real, stats)).finally(() => { if (this.syncing.get(real) === work) this.syncing.delete(real); });
    this.syncing.set(real, work);
    return work;
  }

  async syncNow(real, stats) {
    let st;
    try { st = await fs.promises.stat(toFs(real)); } catch { return; }
    if (!st.isDirectory()) return;
    const parent = path.dirname(real);
    const parentRow = real === parent ? null : this.db.folder(parent);
    const folder = this.db.transaction(() => this.db.ensureFolder(real, parentRow ? parentRow.id : null));
    const gen = folder.gen + 1;
    const changed = await this.readNames(real, folder.id, gen, stats);
    this.db.transaction(() => {
      const dropped = this.db.dropUnseen(folder.id, real, gen);
      // A folder read again stays indexed meanwhile: its new names get
      // their statuses when shown or in the pass below.
      this.db.setFolder(folder.id, { mtime: st.mtimeMs, state: Math.max(folder.state, NAMED), gen });
      if (dropped) changed.any = true;
    });
    if (changed.any && folder.state >= NAMED) this.emit('changed', real);
    if (!stats) return;
    // Statuses were read with the names; only an entry whose status could
    // not be read then is looked at again.
    if (changed.missed && await this.readStatuses(real, folder.id, { missing: true })) this.emit('changed', real);
    this.db.transaction(() => this.db.setFolder(folder.id, { mtime: st.mtimeMs, state: INDEXED, gen }));
    this.poke();
  }

  // The statuses of the entries whose names were just read.
  async statusesNow(real) {
    const folder = this.db.folder(real);
    if (!folder) return;
    if (await this.readStatuses(real, folder.id, { missing: true })) this.emit('changed', real);
    this.db.transaction(() => this.db.setFolder(folder.id, { mtime: folder.mtime, state: INDEXED, gen: folder.gen }));
    this.poke();
  }

  // Kind of the folder's entry `d` (a Dirent), following a link only to
  // what lies inside the library; null for what is not listed.
  async kindOfDirent(real, name, d) {
    if (d.isDirectory()) return 'folder';
    if (d.isFile()) return this.library.kindByName(name);
    if (!d.isSymbolicLink()) return null;
    try {
      const target = fromFs(await fs.promises.realpath(toFs(path.join(real, name)), { encoding: 'buffer' }));
      const s = await fs.promises.stat(toFs(target));
      if (!this.roots.realRoots().some((r) => inside(target, r.real))) return null;
      if (s.isDirectory()) return 'folder';
      return s.isFile() ? this.library.kindByName(name) : null;
    } catch {
      return null;
    }
  }

  nameRow(name, kind, gen, now) {
    const isdir = kind === 'folder';
    const foldName = fold(name);
    return {
      isdir, kind: isdir ? 'folder' : kind, cat: isdir ? null : categoryOf(kind, name),
      sortkey: sortKeyOfFolded(foldName), foldName, gen, now, todo: isdir || kind === 'pdf' ? 0 : 1,
    };
  }

  // With `stats`, each batch's statuses are read with its names, so that
  // a new entry is written once, whole.
  async readNames(real, folderId, gen, stats = false) {
    const changed = { any: false };
    const dir = await fs.promises.opendir(toFs(real), { encoding: 'buffer', bufferSize: 512 });
    let batch = [];
    const flush = async () => {
      const now = Date.now();
      const sts = stats ? await Promise.all(batch.map(([name]) => fs.promises.stat(toFs(path.join(real, name))).catch(() => null)))
        : [];
      this.db.transaction(() => {
        batch.forEach(([name, kind, bytes], i) => {
          const st = sts[i] && (sts[i].isDirectory() === (kind === 'folder')) ? sts[i] : null;
          if (stats && !st) changed.missed = true;
          if (this.db.putName(folderId, name, this.nameRow(name, kind, gen, now), bytes, st)) {
            changed.any = true;
            if (st && st.isDirectory()) this.db.ensureFolder(path.join(real, name), folderId);
          } else if (st) {
            // Known already: its status compared with what the index has.
            const row = this.db.get('SELECT id, isdir, kind, size, mtime, ino FROM entries WHERE folder = ? AND name = ?', [folderId, bytes]);
            if (row && this.applyStatus(real, folderId, { ...row, name }, st)) changed.any = true;
          }
        });
      });
      batch = [];
    };
    try {
      for await (const d of dir) {
        if (d.name[0] === 0x2e) continue; // hidden
        const name = fromFs(d.name);
        const kind = d.isSymbolicLink() ? await this.kindOfDirent(real, name, d)
          : d.isDirectory() ? 'folder' : d.isFile() ? this.library.kindByName(name) : null;
        if (kind === null) continue;
        batch.push([name, kind, d.name]);
        if (batch.length >= BATCH) {
          await flush();
          await yieldNow();
          // A page reading a folder directly goes first.
          while (this.directReads > 0) await new Promise((resolve) => setTimeout(resolve, 5));
        }
      }
    } finally {
      await dir.close().catch(() => {});
    }
    await flush();
    return changed;
  }

  // The status of each entry of the folder; gives true when any changed.
  // `missing`: only those not read yet.
  async readStatuses(real, folderId, { missing = false } = {}) {
    let after = 0;
    let any = false;
    for (;;) {
      if (this.stopped) return any;
      const rows = this.db.entriesAfter(folderId, after, STAT_BATCH, missing);
      if (!rows.length) return any;
      after = rows[rows.length - 1].id;
      const stats = await Promise.all(rows.map((r) => fs.promises.stat(toFs(path.join(real, r.name))).catch(() => null)));
      this.db.transaction(() => {
        rows.forEach((r, i) => { if (this.applyStatus(real, folderId, r, stats[i])) any = true; });
      });
    }
  }

  // Brings one entry's row in line with its status `st` (null: gone).
  applyStatus(real, folderId, row, st) {
    if (!st || !(st.isFile() || st.isDirectory())) {
      if (row.isdir) this.db.dropFolder(path.join(real, row.name));
      this.db.dropEntry(folderId, row.name);
      return true;
    }
    const isdir = st.isDirectory();
    const size = isdir ? null : st.size;
    if (row.size === size && row.mtime === st.mtimeMs && row.ino === st.ino && Boolean(row.isdir) === isdir && row.mtime !== null) {
      if (isdir) this.db.ensureFolder(path.join(real, row.name), folderId);
      return false;
    }
    const kind = isdir ? 'folder' : (row.isdir ? this.library.kindByName(row.name) : this.libraryKind(row));
    const fresh = this.nameRow(row.name, kind, 0, 0);
    this.db.setStatus(row.id, { size, mtime: st.mtimeMs, ino: st.ino, isdir, kind: fresh.kind, cat: fresh.cat, todo: fresh.todo });
    if (isdir) this.db.ensureFolder(path.join(real, row.name), folderId);
    return true;
  }

  libraryKind(row) {
    return this.library.kindByName(row.name);
  }

  // What the watcher saw change in `folder`: those names, or with null
  // anything in it.
  async changed(folder, names) {
    const f = this.db.folder(folder);
    if (!f) return;
    if (!names || names.size > MAX_EVENT_NAMES) {
      await this.sync(folder, { stats: true });
      return;
    }
    let any = false;
    const now = Date.now();
    for (const name of names) {
      if (name.startsWith('.')) continue;
      const full = path.join(folder, name);
      let lst;
      try { lst = await fs.promises.lstat(toFs(full)); } catch { lst = null; }
      let kind = null;
      let st = null;
      if (lst) {
        kind = await this.kindOfDirent(folder, name, lst);
        if (kind !== null) { try { st = await fs.promises.stat(toFs(full)); } catch { kind = null; } }
      }
      this.db.transaction(() => {
        const row = this.db.entry(f.id, name);
        if (kind === null) {
          if (row) {
            if (row.isdir) { this.db.dropFolder(full); this.watcher.unwatchUnder(full); }
            this.db.dropEntry(f.id, name);
            any = true;
          }
          return;
        }
        if (!row) this.db.putName(f.id, name, this.nameRow(name, kind, f.gen, now));
        const fresh = this.db.entry(f.id, name);
        if (this.applyStatus(folder, f.id, { ...fresh, name }, st)) any = true;
      });
      if (kind === 'folder') {
        await this.sync(full, { stats: true });
        this.watcher.watch(full);
      }
    }
    try {
      const st = await fs.promises.stat(toFs(folder));
      this.db.transaction(() => this.db.setFolder(f.id, { mtime: st.mtimeMs, state: Math.max(f.state, NAMED), gen: f.gen }));
    } catch { /* the folder itself went: its parent's event says so */ }
    if (any) {
      this.emit('changed', folder);
      this.poke();
    }
  }

  // The folder a page asks for, in the index: read now (names first) when
  // it never was or changed since; the rest goes on in the background.
  // Gives its row.
  async ensure(real) {
    let f = this.db.folder(real);
    let st;
    try { st = await fs.promises.stat(toFs(real)); } catch { return f; }
    if (!f || f.state < NAMED) {
      await this.sync(real, { stats: false });
      this.readSoon(real, { statusesOnly: true });
      f = this.db.folder(real);
    } else if (f.mtime !== st.mtimeMs) {
      // Changed since it was read (the watcher may not have said so yet):
      // its names are read again before the page is answered.
      await this.readSoon(real);
      f = this.db.folder(real);
    }
    return f;
  }

  // Reads the folder in the background: its names (unless just read),
  // then its entries' statuses (the facts follow); then it is watched.
  // Resolves once the names are in (with the folder's row, or null).
  readSoon(real, { statusesOnly = false } = {}) {
    const names = statusesOnly ? Promise.resolve() : this.sync(real, { stats: false });
    names.then(() => this.sync(real, { statusesOnly: true })).then(() => this.watcher.watch(real))
      .catch((e) => this.log.warn(`Folder ${real} not indexed: ${e.message}`));
    return names.then(() => this.db.folder(real), () => null);
  }

  async fillPage(real, folderId, rows, waitMs) {
    // Each file's status as it is now: one written a moment ago may have
    // changed since the watcher last said so.
    const files = rows.filter((r) => !r.isdir || r.mtime === null).map((r) => ({ ...r, name: text(r.name) }));
    let changed = false;
    if (files.length) {
      const stats = await Promise.all(files.map((r) => fs.promises.stat(toFs(path.join(real, r.name))).catch(() => null)));
      this.db.transaction(() => files.forEach((r, i) => { if (this.applyStatus(real, folderId, r, stats[i])) changed = true; }));
    }
    const reads = [];
    for (const r of rows) {
      if (r.isdir) continue;
      const row = changed || r.mtime === null || r.todo ? this.db.get('SELECT size, mtime, ino, todo, facts FROM entries WHERE id = ?', [r.id]) : null;
      if (!row || !row.todo || row.facts !== null) continue;
      const file = path.join(real, text(r.name));
      reads.push(fs.promises.stat(toFs(file)).then((st) => this.library.factsOf(file, st), () => null));
    }
    // Gives whether the page is to be read again.
    if (!reads.length) return changed;
    let timer;
    await Promise.race([Promise.all(reads), new Promise((resolve) => { timer = setTimeout(resolve, waitMs); })]);
    clearTimeout(timer);
    return true;
  }

  // Wakes the facts run, or tells the pass under way that there is news.
  poke() {
    if (this.factsWake) { const w = this.factsWake; this.factsWake = null; w(); } else this.poked = true;
  }

  // The background run over files whose facts are to be read, a few at a
  // time for each agent and probe; page requests go ahead of its agent
  // requests (see pool.js).
  async runFacts() {
    const width = this.readers ?? FACTS_AHEAD * Math.max(1, (this.agent.size || 1) + (this.probe ? this.probe.size || 0 : 0));
    if (width === 0) return;
    let after = 0;
    let before = null;
    const busy = new Set();
    while (!this.stopped) {
      if (after === 0) before = this.db.counts().todo;
      const rows = this.db.todo(width * 2, after);
      if (!rows.length) {
        // A pass that kept nothing (the probe away, files that cannot be
        // read now) waits for news or a while before the next.
        this.flushFacts();
        const left = this.db.counts().todo;
        if (this.poked) {
          // Something changed during the pass: another pass at once.
          this.poked = false;
        } else if (left === 0 || left >= before) {
          this.emit('progress');
          await new Promise((resolve) => {
            const timer = left === 0 ? null : setTimeout(resolve, FACTS_RETRY_MS);
            this.factsWake = () => { clearTimeout(timer); resolve(); };
          });
        }
        after = 0;
        continue;
      }
      after = rows[rows.length - 1].id;
      let i = 0;
      const worker = async () => {
        while (i < rows.length && !this.stopped) {
          const row = rows[i];
          i += 1;
          if (busy.has(row.id)) continue;
          busy.add(row.id);
          try { await this.readFacts(row); } catch (e) { this.log.warn(`Facts of ${row.name} not read: ${e.message}`); } finally { busy.delete(row.id); }
        }
      };
      await Promise.all(Array.from({ length: width }, worker));
    }
  }

  // One file of the background run, through one descriptor: its facts
  // (known, or read), and for a picture what the agent reads of it.
  async readFacts(row) {
    if (this.pendingFacts.has(row.id) && !this.pendingFacts.get(row.id).cols.todo) return;
    const real = path.join(row.folder, row.name);
    let opened;
    try { opened = await openLibraryFile(this.roots, real); } catch { return; }
    try {
      const { st } = opened;
      if (st.size !== row.size || st.mtimeMs !== row.mtime || st.ino !== row.ino) return;
      // A file written a moment ago may still be being written (within
      // one tick of the clock its time does not change): read it later.
      const age = Date.now() - st.mtimeMs;
      if (age >= 0 && age < SETTLING_MS) {
        if (!this.settleTimer) {
          this.settleTimer = setTimeout(() => { this.settleTimer = null; this.poke(); }, SETTLING_MS);
          this.settleTimer.unref();
        }
        return;
      }
      let facts = null;
      try { facts = await this.library.factsOfOpen(real, opened); } catch { facts = null; }
      if (!facts) {
        // Unreadable now: nothing more is asked of it until it changes.
        this.db.transaction(() => this.db.setFacts(row.id, row, factsColumns(null, row.name, row.kind)));
      } else if (facts.kind === 'image' && !facts.measured) {
        const id = await opened.fh.stat({ bigint: true });
        const more = await this.library.pictureFacts(real, `${id.dev}:${id.ino}`);
        if (more) this.keepFacts(real, st, { ...facts, ...more, measured: true });
      }
      this.factsDone += 1;
    } finally {
      await opened.fh.close().catch(() => {});
    }
  }

  // Keeps facts read for the file `real` of status `st`; false when the
  // index has no entry for that version of it. They are written with
  // others in one transaction a moment later (FACTS_BATCH at most): a
  // kill loses only those, read again at the next start.
  keepFacts(real, st, facts) {
    const f = this.db.folder(path.dirname(real));
    if (!f) return false;
    const name = path.basename(real);
    const row = this.db.entry(f.id, name);
    if (!row || row.isdir) return false;
    const cols = factsColumns(facts, name, this.library.kindByName(name));
    // A picture's own facts come from the agent, in the background run.
    cols.todo = cols.kind === 'image' && !facts.measured ? 1 : 0;
    const version = { size: st.size, mtime: st.mtimeMs, ino: st.ino };
    this.pendingFacts.set(row.id, { version, cols, facts, folder: path.dirname(real), fresh: row.facts === null });
    if (this.pendingFacts.size >= FACTS_BATCH) this.flushFacts();
    else if (!this.factsTimer) {
      this.factsTimer = setTimeout(() => this.flushFacts(), FACTS_DELAY_MS);
      this.factsTimer.unref();
    }
    return true;
  }

  flushFacts() {
    clearTimeout(this.factsTimer);
    this.factsTimer = null;
    if (!this.pendingFacts.size) return;
    const pending = this.pendingFacts;
    this.pendingFacts = new Map();
    const changed = new Set();
    this.db.transaction(() => {
      for (const [id, p] of pending) if (this.db.setFacts(id, p.version, p.cols) && p.fresh) changed.add(p.folder);
    });
    for (const folder of changed) this.emit('changed', folder);
  }

  // Facts kept for this very version of the file, or undefined.
  knownFacts(real, st) {
    const row = this.db.entryAt(real);
    if (!row || row.size !== st.size || row.mtime !== st.mtimeMs || row.ino !== st.ino) return undefined;
    const pending = this.pendingFacts.get(row.id);
    if (pending && pending.version.mtime === st.mtimeMs && pending.version.size === st.size) return pending.facts;
    if (row.facts === null) return undefined;
    try { return JSON.parse(row.facts); } catch { return undefined; }
  }

  progress() {
    if (!this.counts || Date.now() - this.countsAt > 500) {
      this.counts = this.db.counts();
      this.countsAt = Date.now();
    }
    const c = this.counts;
    const busy = this.state !== 'watching' || c.todo > 0 || c.unstated > 0;
    // Scanning until the first pass and its facts are done; later work is
    // a rescan.
    if (!busy) this.settled = true;
    const state = !busy ? 'watching' : this.settled ? 'rescanning' : 'scanning';
    return {
      state,
      files: c.files,
      folders: c.folders,
      done: c.files - Math.max(c.todo, c.unstated),
      total: c.files,
      watched: this.watcher.count,
      ...(this.watcher.full ? { watchLimit: true } : {}),
    };
  }
}

module.exports = { Indexer, NEW, NAMED, INDEXED };
