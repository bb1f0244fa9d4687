'use strict';
// The library's index: one SQLite database (SQLite compiled to
// WebAssembly, so that it lives outside the JavaScript heap and needs no
// native module) holding every folder and file of the library folders
// with what is known of it. Paths and names are stored as their bytes
// (BLOB): a name that is not UTF-8 is kept exactly, and every value goes
// in through a bound parameter, never into the SQL text.
//
// Written in transactions of a batch each, with a rollback journal and
// full syncs: a kill at any moment loses at most the batch under way. The
// schema carries its version (user_version) and is brought forward one
// step at a time; a database of a newer version, or one that cannot be
// opened, is put aside and a new one made (the library is read again).

const fs = require('node:fs');
const path = require('node:path');
const { Database } = require('node-sqlite3-wasm');
const { toFs, fromFs } = require('../fsname');

// Forward migrations: MIGRATIONS[n] takes version n to n + 1.
const MIGRATIONS = [
  `CREATE TABLE folders (
     id INTEGER PRIMARY KEY,
     path BLOB NOT NULL UNIQUE,
     parent INTEGER REFERENCES folders(id) ON DELETE CASCADE,
     mtime REAL,
     state INTEGER NOT NULL DEFAULT 0,
     gen INTEGER NOT NULL DEFAULT 0
   );
   CREATE INDEX folders_parent ON folders(parent);
   CREATE TABLE entries (
     id INTEGER PRIMARY KEY,
     folder INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
     name BLOB NOT NULL,
     isdir INTEGER NOT NULL,
     kind TEXT NOT NULL,
     cat TEXT,
     sortkey TEXT NOT NULL,
     fold TEXT NOT NULL,
     tagfold TEXT,
     hay TEXT NOT NULL,
     size INTEGER,
     mtime REAL,
     ino INTEGER,
     added INTEGER NOT NULL,
     taken INTEGER,
     width INTEGER,
     height INTEGER,
     duration REAL,
     title TEXT, artist TEXT, album TEXT, album_artist TEXT, who TEXT,
     track INTEGER, disc INTEGER, year INTEGER, genre TEXT, cover INTEGER NOT NULL DEFAULT 0,
     facts TEXT,
     todo INTEGER NOT NULL DEFAULT 0,
     thumb INTEGER NOT NULL DEFAULT 0,
     gen INTEGER NOT NULL DEFAULT 0,
     UNIQUE (folder, name)
   );
   CREATE INDEX entries_by_name ON entries(folder, isdir, sortkey, name);
   CREATE INDEX entries_by_mtime ON entries(folder, isdir, mtime, sortkey, name);
   CREATE INDEX entries_by_size ON entries(folder, isdir, size, sortkey, name);
   CREATE INDEX entries_by_taken ON entries(folder, isdir, taken, sortkey, name);
   CREATE INDEX entries_timeline ON entries(taken) WHERE cat IN ('photo', 'video');
   CREATE INDEX entries_recent ON entries(added) WHERE isdir = 0;
   CREATE INDEX entries_todo ON entries(todo) WHERE todo = 1;
   CREATE INDEX entries_music ON entries(who, album) WHERE cat = 'music';
   CREATE TABLE failed (key TEXT PRIMARY KEY, at INTEGER NOT NULL, reason TEXT NOT NULL);
   CREATE INDEX failed_at ON failed(at);
   CREATE TABLE earlier_facts (key TEXT PRIMARY KEY, facts TEXT NOT NULL);`,
  // A folder's files of one kind, by name: a page of photos only in a
  // folder of 100,000 files otherwise walks every file of it.
  `CREATE INDEX entries_by_cat ON entries(folder, isdir, cat, sortkey, name);`,
];
const VERSION = MIGRATIONS.length;

// The database's own page cache in its WebAssembly memory, in KB.
const CACHE_KB = 16384;

// True when `pid` is a running media server (the runtime's name).
function serverRuns(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'TroviaServer';
  } catch {
    return false;
  }
}

// A path or name as the bytes stored (toFs gives a string where it can).
function buf(real) {
  const b = toFs(real);
  return typeof b === 'string' ? Buffer.from(b, 'utf8') : b;
}

function text(blob) {
  if (typeof blob === 'string') return blob;
  return fromFs(Buffer.from(blob.buffer, blob.byteOffset, blob.byteLength));
}

class IndexDb {
  constructor(file, { log = null } = {}) {
    this.file = file;
    this.log = log;
    this.stmts = new Map();
    this.db = this.openOrReplace();
  }

  // SQLite's locks here are a folder beside the database (`.lock`), made
  // for a transaction and removed after it: a server killed in between
  // leaves it, and the database would stay locked for ever. The server
  // that opens the database writes its pid beside it (`.owner`); a lock
  // whose owner no longer runs is removed, and the journal it left is
  // then rolled back as SQLite opens the database.
  clearStaleLock() {
    const lock = `${this.file}.lock`;
    let st;
    try { st = fs.lstatSync(lock); } catch { return; }
    if (!st.isDirectory()) return;
    let pid = null;
    try { pid = parseInt(fs.readFileSync(`${this.file}.owner`, 'utf8'), 10); } catch { /* none */ }
    if (Number.isSafeInteger(pid) && pid > 0 && pid !== process.pid && serverRuns(pid)) {
      this.log?.warn(`Library index ${this.file} is in use by server ${pid}`);
      return;
    }
    fs.rmdirSync(lock);
    this.log?.warn(`Library index ${this.file}: the lock of a server that ended was removed`);
  }

  writeOwner() {
    const owner = `${this.file}.owner`;
    const temp = `${owner}.${process.pid}.tmp`;
    fs.writeFileSync(temp, `${process.pid}\n`, { mode: 0o600 });
    fs.renameSync(temp, owner);
  }

  openOrReplace() {
    fs.mkdirSync(path.dirname(this.file), { recursive: true, mode: 0o700 });
    this.clearStaleLock();
    this.writeOwner();
    try {
      return this.openAt();
    } catch (e) {
      const aside = `${this.file}.${Date.now()}.broken`;
      this.log?.warn(`Library index ${this.file} cannot be used (${e.message}): put aside as ${path.basename(aside)}, the library is read again`);
      try { fs.renameSync(this.file, aside); } catch { /* nothing to put aside */ }
      fs.rmSync(`${this.file}-journal`, { force: true });
      return this.openAt();
    }
  }

  openAt() {
    // A link or a folder in place of the database is not followed.
    try {
      const st = fs.lstatSync(this.file);
      if (!st.isFile()) throw new Error('not a plain file');
    } catch (e) {
      if (e.code !== 'ENOENT') throw e;
    }
    const db = new Database(this.file);
    try {
      db.exec(`PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;
               PRAGMA cache_size = -${CACHE_KB}; PRAGMA temp_store = MEMORY;`);
      const found = db.get('PRAGMA user_version').user_version;
      if (found > VERSION) throw new Error(`of version ${found}, newer than this server's ${VERSION}`);
      if (found > 0) {
        const check = db.get('PRAGMA quick_check').quick_check;
        if (check !== 'ok') throw new Error(`damaged (${String(check).slice(0, 100)})`);
      }
      for (let v = found; v < VERSION; v += 1) {
        db.exec('BEGIN IMMEDIATE');
        try {
          db.exec(MIGRATIONS[v]);
          db.exec(`PRAGMA user_version = ${v + 1}`);
          db.exec('COMMIT');
        } catch (e) {
          db.exec('ROLLBACK');
          throw e;
        }
        this.log?.info(`Library index brought to version ${v + 1}`);
      }
      fs.chmodSync(this.file, 0o600);
      this.created = found === 0;
      return db;
    } catch (e) {
      db.close();
      throw e;
    }
  }

  close() {
    for (const s of this.stmts.values()) s.finalize();
    this.stmts.clear();
    if (this.db.isOpen) this.db.close();
  }

  // A statement prepared once and kept.
  q(sql) {
    let s = this.stmts.get(sql);
    if (!s) {
      s = this.db.prepare(sql);
      this.stmts.set(sql, s);
    }
    return s;
  }

  all(sql, params = []) { return this.q(sql).all(params); }

  get(sql, params = []) { return this.q(sql).get(params) ?? null; }

  run(sql, params = []) { return this.q(sql).run(params); }

  // Runs `work` in one transaction: all of it or nothing.
  transaction(work) {
    if (this.db.inTransaction) return work();
    this.db.exec('BEGIN IMMEDIATE');
    try {
      const out = work();
      this.db.exec('COMMIT');
      return out;
    } catch (e) {
      if (this.db.inTransaction) this.db.exec('ROLLBACK');
      throw e;
    }
  }

  integrity() {
    return this.db.get('PRAGMA integrity_check').integrity_check;
  }

  // --- folders ---

  folder(real) {
    return this.get('SELECT id, mtime, state, gen FROM folders WHERE path = ?', [buf(real)]);
  }

  folderPath(id) {
    const row = this.get('SELECT path FROM folders WHERE id = ?', [id]);
    return row ? text(row.path) : null;
  }

  // The folder's row, made when missing (under `parentId`).
  ensureFolder(real, parentId = null) {
    const found = this.folder(real);
    if (found) return found;
    this.run('INSERT INTO folders (path, parent) VALUES (?, ?)', [buf(real), parentId]);
    return this.folder(real);
  }

  setFolder(id, { mtime, state, gen }) {
    this.run('UPDATE folders SET mtime = ?, state = ?, gen = ? WHERE id = ?', [mtime, state, gen, id]);
  }

  dropFolder(real) {
    this.run('DELETE FROM folders WHERE path = ?', [buf(real)]);
  }

  // Folders whose path is not under any of `roots` (real paths) go, with
  // everything in them.
  dropOutside(roots) {
    const ids = [];
    for (const row of this.all('SELECT id, path FROM folders WHERE parent IS NULL')) {
      const p = text(row.path);
      if (!roots.includes(p)) ids.push(row.id);
    }
    this.transaction(() => { for (const id of ids) this.run('DELETE FROM folders WHERE id = ?', [id]); });
    return ids.length;
  }

  // Up to `n` folders after `afterId` ({ id, path, mtime, state }).
  foldersAfter(afterId, n) {
    return this.all('SELECT id, path, mtime, state FROM folders WHERE id > ? ORDER BY id LIMIT ?', [afterId, n])
      .map((r) => ({ ...r, path: text(r.path) }));
  }

  // --- entries ---

  // Adds a name read from the folder, or marks it seen in pass `gen`.
  // Gives true for a new entry.
  // `bytes`: the name as the folder gave it, when at hand.
  // `st`: its status, when read with the name (a new entry is then
  // written whole at once).
  putName(folderId, name, { isdir, kind, cat, sortkey, foldName, gen, now, todo }, bytes = null, st = null) {
    const nameBuf = bytes || buf(name);
    const size = st && !isdir ? st.size : null;
    const mtime = st ? st.mtimeMs : null;
    const r = this.run(`INSERT INTO entries (folder, name, isdir, kind, cat, sortkey, fold, hay, added, gen, todo, size, mtime, ino, taken)
      VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (folder, name) DO NOTHING`,
    [folderId, nameBuf, isdir ? 1 : 0, kind, cat, sortkey, foldName, foldName, now, gen, todo, size, mtime,
      st ? st.ino : null, mtime === null ? null : Math.floor(mtime)]);
    if (r.changes === 1) return true;
    this.run('UPDATE entries SET gen = ? WHERE folder = ? AND name = ?', [gen, folderId, nameBuf]);
    return false;
  }

  // Names of the folder not seen in pass `gen`: their entries go, and the
  // folders among them with all they hold. Gives how many went.
  dropUnseen(folderId, folderReal, gen) {
    const dirs = this.all('SELECT name FROM entries WHERE folder = ? AND gen < ? AND isdir = 1', [folderId, gen]);
    for (const d of dirs) this.dropFolder(path.join(folderReal, text(d.name)));
    return this.run('DELETE FROM entries WHERE folder = ? AND gen < ?', [folderId, gen]).changes;
  }

  dropEntry(folderId, name) {
    return this.run('DELETE FROM entries WHERE folder = ? AND name = ?', [folderId, buf(name)]).changes;
  }

  entry(folderId, name) {
    return this.get('SELECT * FROM entries WHERE folder = ? AND name = ?', [folderId, buf(name)]);
  }

  // Entries of a folder after `afterId`, for a pass over its statuses.
  // (`missing`: only those whose status was never read.)
  entriesAfter(folderId, afterId, n, missing = false) {
    return this.all(`SELECT id, name, isdir, kind, size, mtime, ino FROM entries WHERE folder = ? AND id > ?${
      missing ? ' AND mtime IS NULL' : ''} ORDER BY id LIMIT ?`, [folderId, afterId, n]).map((r) => ({ ...r, name: text(r.name) }));
  }

  // A new version of the entry (or its first status): what was known of
  // its content is forgotten, to be read again when `todo`.
  setStatus(id, { size, mtime, ino, isdir, kind, cat, todo }) {
    this.run(`UPDATE entries SET size = ?, mtime = ?, ino = ?, isdir = ?, kind = ?, cat = ?, todo = ?, taken = ?,
        facts = NULL, thumb = 0, width = NULL, height = NULL, duration = NULL, title = NULL, artist = NULL,
        album = NULL, album_artist = NULL, who = NULL, track = NULL, disc = NULL, year = NULL, genre = NULL, tagfold = NULL, hay = fold,
        cover = 0
      WHERE id = ?`, [size, mtime, ino, isdir ? 1 : 0, kind, cat, todo ? 1 : 0, Math.floor(mtime), id]);
  }

  // Facts read for the version (size, mtime, ino) of the entry: kept only
  // when the entry is still that version.
  setFacts(id, version, row) {
    return this.run(`UPDATE entries SET facts = ?, todo = ?, kind = ?, cat = ?, taken = coalesce(?, taken),
        width = ?, height = ?, duration = ?, title = ?, artist = ?, album = ?, album_artist = ?, who = ?,
        track = ?, disc = ?, year = ?, genre = ?, tagfold = ?, cover = ?,
        hay = fold || coalesce(char(10) || ?, '')
      WHERE id = ? AND size IS ? AND mtime IS ? AND ino IS ?`,
    [row.facts, row.todo ?? 0, row.kind, row.cat, row.taken, row.width, row.height, row.duration, row.title, row.artist, row.album,
      row.albumArtist, row.who, row.track, row.disc, row.year, row.genre, row.tagfold, row.cover, row.tagfold,
      id, version.size, version.mtime, version.ino]).changes;
  }

  // The file at `real`'s entry with its folder's path ({ id, ... }), or null.
  entryAt(real) {
    const f = this.folder(path.dirname(real));
    if (!f) return null;
    return this.entry(f.id, path.basename(real));
  }

  // Up to `n` entries whose facts are to be read, with their folders' paths.
  todo(n, afterId = 0) {
    return this.all(`SELECT e.id, e.name, e.kind, e.size, e.mtime, e.ino, f.path AS folder
      FROM entries e JOIN folders f ON f.id = e.folder WHERE e.todo = 1 AND e.id > ? ORDER BY e.id LIMIT ?`, [afterId, n])
      .map((r) => ({ ...r, name: text(r.name), folder: text(r.folder) }));
  }

  setThumb(real, state) {
    const f = this.folder(path.dirname(real));
    if (f) this.run('UPDATE entries SET thumb = ? WHERE folder = ? AND name = ?', [state, f.id, buf(path.basename(real))]);
  }

  counts() {
    return this.get(`SELECT (SELECT count(*) FROM folders) AS folders,
      (SELECT count(*) FROM entries WHERE isdir = 0) AS files,
      (SELECT count(*) FROM entries WHERE todo = 1) AS todo,
      (SELECT count(*) FROM entries WHERE isdir = 0 AND size IS NULL) AS unstated`);
  }
}

module.exports = { IndexDb, VERSION, text, buf };
