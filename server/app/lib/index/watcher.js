'use strict';
// Watches the library's folders (fs.watch, one inotify watch a folder) and
// reports which names changed in which folder, a burst of events at a time.
// Watches are bounded: by our own cap and by what the system lets this
// account have (/proc/sys/fs/inotify/max_user_watches, shared with every
// other program of the account, so we take at most half). Past either,
// the folders left unwatched are kept current by a periodic rescan of the
// library instead, and the log says so once.

const fs = require('node:fs');
const { fromFs, toFs } = require('../fsname');

const OWN_CAP = 65536;
// A burst of events in a folder is reported this long after its first.
const SETTLE_MS = 100;
// How often the library is read again while some folders are not watched.
const RESCAN_MS = 5 * 60 * 1000;
// Names kept of one burst; past that the whole folder is read again.
const MAX_NAMES = 1024;

function systemLimit() {
  try {
    const n = parseInt(fs.readFileSync('/proc/sys/fs/inotify/max_user_watches', 'utf8'), 10);
    return Number.isSafeInteger(n) && n > 0 ? Math.floor(n / 2) : OWN_CAP;
  } catch {
    return OWN_CAP;
  }
}

class Watcher {
  constructor({ log, limit, rescanMs = RESCAN_MS, onChange, onRescan }) {
    this.log = log;
    this.limit = Math.max(0, Math.min(limit ?? OWN_CAP, systemLimit()));
    this.rescanMs = rescanMs;
    this.onChange = onChange;
    this.onRescan = onRescan;
    this.watches = new Map(); // folder -> FSWatcher
    this.pending = new Map(); // folder -> Set of names, or null for anything
    this.timers = new Map();
    this.full = false;
    this.rescanTimer = null;
    this.stopped = false;
  }

  get count() {
    return this.watches.size;
  }

  watch(folder) {
    if (this.stopped || this.watches.has(folder)) return true;
    if (this.watches.size >= this.limit) return this.reachedLimit(`our cap of ${this.limit}`);
    let w;
    try {
      w = fs.watch(toFs(folder), { persistent: false, encoding: 'buffer' }, (type, name) => this.event(folder, name));
    } catch (e) {
      if (e.code === 'ENOSPC' || e.code === 'EMFILE') return this.reachedLimit(`the system's limit (${e.code})`);
      return false;
    }
    w.on('error', () => this.unwatch(folder));
    this.watches.set(folder, w);
    return true;
  }

  unwatch(folder) {
    const w = this.watches.get(folder);
    if (!w) return;
    this.watches.delete(folder);
    try { w.close(); } catch { /* closed */ }
  }

  // Folders at or under `folder` (gone from the library) are no longer watched.
  unwatchUnder(folder) {
    for (const f of [...this.watches.keys()]) if (f === folder || f.startsWith(`${folder}/`)) this.unwatch(f);
  }

  reachedLimit(why) {
    if (!this.full) {
      this.full = true;
      this.log.warn(`Folder watches: ${why} reached at ${this.watches.size} folders; the others are read again every ` +
        `${this.rescanMs / 1000} s`);
    }
    if (!this.rescanTimer && !this.stopped) {
      this.rescanTimer = setInterval(() => this.onRescan(), this.rescanMs);
      this.rescanTimer.unref();
    }
    return false;
  }

  event(folder, name) {
    if (this.stopped) return;
    let names = this.pending.get(folder);
    if (names === undefined) {
      names = new Set();
      this.pending.set(folder, names);
    }
    if (names !== null) {
      if (name && names.size < MAX_NAMES) names.add(fromFs(Buffer.from(name)));
      else this.pending.set(folder, null);
    }
    if (!this.timers.has(folder)) {
      this.timers.set(folder, setTimeout(() => {
        this.timers.delete(folder);
        const got = this.pending.get(folder);
        this.pending.delete(folder);
        Promise.resolve(this.onChange(folder, got)).catch((e) => this.log.warn(`Change in ${folder} not indexed: ${e.message}`));
      }, SETTLE_MS));
    }
  }

  stop() {
    this.stopped = true;
    for (const folder of [...this.watches.keys()]) this.unwatch(folder);
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
    if (this.rescanTimer) clearInterval(this.rescanTimer);
  }
}

module.exports = { Watcher };
