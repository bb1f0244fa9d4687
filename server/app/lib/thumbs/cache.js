'use strict';
// The thumbnail cache on disk: a folder of up to 256 folders named by the
// first two hex digits of each thumbnail's key.
//
// The cache's size is counted once, by a scan at start, and then kept as
// thumbnails are put in and removed: a run of thumbnails costs nothing
// more than the count. Only when the count passes the limit are the
// oldest removed, by a second scan. One scan at a time; each reads one
// folder at a time, a few entries at a time, and keeps only a table of
// bytes by age: what a scan holds does not depend on the cache's size.

const fs = require('node:fs');
const path = require('node:path');
const { tempPid, processEnded } = require('../atomicfile');

// A cache with less room than this cannot be relied on to take a thumbnail.
const MIN_FREE_BYTES = 8 * 1048576;
// A temporary file in the cache older than this is left over, whoever made it.
const STALE_TEMP_MS = 3600 * 1000;
// Hours of age told apart when the thumbnail cache is pruned.
const AGE_BUCKETS = 24 * 90;
// Entries of a folder looked at together during a scan.
const SCAN_BATCH = 32;
// The pruning leaves this share of the limit.
const PRUNE_TO = 0.8;
// A thumbnail in use is marked fresh for the pruning at most this often.
const TOUCH_MS = 86400 * 1000;

const FOLDER = /^[0-9a-f]{2}$/;

// The status of `file` without following a link, or null. The callback
// form: for a scan of many files it takes half the processor time of
// fs.promises.
function lstatOrNull(file) {
  return new Promise((resolve) => { fs.lstat(file, (err, st) => resolve(err ? null : st)); });
}

class ThumbCache {
  constructor({ dir, log, limit = 0 }) {
    this.dir = dir;
    this.log = log;
    this.limit = limit;
    // The cache's size: null until the first scan has counted it.
    this.bytes = null;
    // The scan under way: { promise, at } with `at` the folder it reads
    // (those before it are counted; what is put into them now is added).
    this.scan = null;
    this.scanAdded = 0;
    // Thumbnails came past the limit during the scan.
    this.again = false;
    this.folders = new Set(); // folders known to exist, by name
    this.held = null; // thumbnails held in memory (held.js), if any
    this.stats = { scans: 0, prunes: 0 };
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  }

  // Why the cache folder `dir` cannot take a thumbnail now, or null.
  async trouble(dir) {
    try {
      await fs.promises.access(dir, fs.constants.W_OK);
      const st = await fs.promises.statfs(dir);
      if (st.bavail * st.bsize < MIN_FREE_BYTES) return 'the cache\'s disk is full';
      return null;
    } catch (e) {
      return `the cache cannot be written: ${e.code || e.message}`;
    }
  }

  // Makes the folder of the cache file `file`, once while the server runs
  // (again after a failure to put a file there: see forgetFolder).
  async folderFor(file) {
    const dir = path.dirname(file);
    const name = path.basename(dir);
    if (this.folders.has(name)) return;
    await fs.promises.mkdir(dir, { recursive: true, mode: 0o700 });
    this.folders.add(name);
  }

  forgetFolder(file) {
    this.folders.delete(path.basename(path.dirname(file)));
  }

  // Puts the thumbnail `temp` that the agent wrote (and synced) in place as
  // `file`: it must be a plain file of this user with content, and is
  // renamed, so that a reader sees the whole thumbnail or none. On failure
  // `temp` is removed and the error thrown.
  async commit(temp, file) {
    try {
      const st = await fs.promises.lstat(temp);
      if (!st.isFile() || st.size === 0 || st.uid !== process.getuid()) {
        throw Object.assign(new Error('Not a plain file with content'), { code: 'EINVAL' });
      }
      await fs.promises.rename(temp, file);
      this.added(file, st.size);
      return st.size;
    } catch (e) {
      await fs.promises.rm(temp, { force: true });
      if (e.code === 'ENOENT') this.forgetFolder(file);
      throw e;
    }
  }

  // A thumbnail of `size` bytes was put in the cache as `file`.
  added(file, size) {
    if (this.bytes === null) {
      // The scan counts what is put into a folder it has not read yet.
      if (this.scan && path.basename(path.dirname(file)) < this.scan.at) this.scanAdded += size;
      return;
    }
    this.bytes += size;
    if (!this.limit || this.bytes <= this.limit) return;
    // During a scan, once it is done (when what it removed left too little room).
    if (this.scan) this.again = true;
    else this.pruneLater();
  }

  pruneLater() {
    this.prune(this.limit).catch((e) => this.log.warn(`Cannot prune the thumbnail cache: ${e.message}`));
  }

  // A thumbnail in use: fresh for the pruning (its time is set again once a day).
  used(file, mtimeMs) {
    if (Date.now() - mtimeMs > TOUCH_MS) {
      const now = new Date();
      fs.promises.utimes(file, now, now).catch(() => {});
    }
  }

  // After a run that made `made` thumbnails. The count is kept as they are
  // made, and the pruning starts from there: nothing to do here but for a
  // count that never came (a start-up scan that failed).
  async afterRun(made) {
    if (made > 0 && this.limit && this.bytes === null && !this.scan) await this.prune(this.limit);
  }

  // Each file of the cache's folders: `visit(file, name, st)` for the plain
  // files of this user, links not followed, those of a batch at once. `this.scan.at` follows the
  // folder being read.
  async eachCached(visit) {
    let top;
    try { top = await fs.promises.opendir(this.dir); } catch { return; }
    const names = [];
    try {
      // At most 256 names, and the scan goes in their order.
      for await (const d of top) if (d.isDirectory() && FOLDER.test(d.name)) names.push(d.name);
    } finally {
      await top.close().catch(() => {});
    }
    names.sort();
    for (const name of names) {
      if (this.scan) this.scan.at = name;
      const dir = path.join(this.dir, name);
      let folder;
      try { folder = await fs.promises.opendir(dir, { bufferSize: SCAN_BATCH }); } catch { continue; }
      this.folders.add(name);
      try {
        let batch = [];
        const look = async () => {
          const names = batch;
          batch = [];
          const found = await Promise.all(names.map((n) => lstatOrNull(path.join(dir, n))));
          await Promise.all(names.map((n, i) => {
            const st = found[i];
            return st && st.isFile() && st.uid === process.getuid() ? visit(path.join(dir, n), n, st) : null;
          }));
        };
        for await (const d of folder) {
          if (!d.isFile()) continue;
          batch.push(d.name);
          if (batch.length >= SCAN_BATCH) await look();
        }
        if (batch.length) await look();
      } catch { /* the folder went meanwhile */ } finally {
        await folder.close().catch(() => {});
      }
    }
    if (this.scan) this.scan.at = '\uffff';
  }

  // Keeps the thumbnail cache under `limitBytes`. The first call counts
  // the cache; later ones cost nothing while the count stays within the
  // limit. Past it the thumbnails used least recently go (told apart by
  // the hour), down to four fifths of the limit. Temporary files that a
  // killed process left behind go too (see atomicfile.js): those of a
  // process that has ended, and any an hour old. One scan at a time: a
  // call during one waits for it and prunes after it only if still over.
  async prune(limitBytes) {
    this.limit = limitBytes;
    if (this.scan) {
      await this.scan.promise;
      if (!(this.bytes > limitBytes)) return;
    }
    if (this.bytes !== null && this.bytes <= limitBytes) return;
    if (this.scan) return this.scan.promise;
    const scan = { at: '', promise: null };
    this.scan = scan;
    this.again = false;
    scan.promise = this.count(limitBytes).finally(() => {
      this.scan = null;
      if (this.again && this.limit && this.bytes > this.limit) setImmediate(() => this.pruneLater());
    });
    return scan.promise;
  }

  async count(limitBytes) {
    this.stats.scans += 1;
    const now = Date.now();
    const age = (st) => Math.max(0, Math.min(AGE_BUCKETS, Math.floor((now - st.mtimeMs) / 3600000)));
    const byAge = new Float64Array(AGE_BUCKETS + 1);
    let total = 0;
    let stale = 0;
    this.scanAdded = 0;
    // Counted afresh: what is made meanwhile adds to the scan's count.
    this.bytes = null;
    await this.eachCached(async (file, name, st) => {
      const pid = tempPid(name);
      if (pid !== null) {
        if (now - st.mtimeMs > STALE_TEMP_MS || processEnded(pid, false)) {
          await fs.promises.unlink(file).then(() => { stale += 1; }, () => {});
        }
        return;
      }
      byAge[age(st)] += st.size;
      total += st.size;
    });
    total += this.scanAdded;
    this.bytes = total;
    if (stale) this.log.info(`Removed ${stale} stale temporary files from the thumbnail cache`);
    if (!limitBytes || total <= limitBytes) return;
    this.stats.prunes += 1;
    // Everything older than `cutoff` goes, and of that hour what takes the
    // cache down to its target: counted as the pass goes, so that what is
    // made meanwhile is taken into account.
    const target = limitBytes * PRUNE_TO;
    const excess = total - target;
    let cutoff = AGE_BUCKETS;
    let older = 0;
    while (cutoff > 0 && older + byAge[cutoff] < excess) { older += byAge[cutoff]; cutoff -= 1; }
    let removed = 0;
    await this.eachCached(async (file, name, st) => {
      if (tempPid(name) !== null) return;
      const a = age(st);
      if (a < cutoff || (a === cutoff && this.bytes <= target)) return;
      await fs.promises.unlink(file).then(() => {
        removed += 1;
        this.bytes -= st.size;
        if (this.held) this.held.drop(path.basename(name, '.jpg'));
      }, () => {});
    });
    this.log.info(`Thumbnail cache pruned: ${removed} removed, ${Math.round(this.bytes / 1048576)} MB kept`);
  }
}

module.exports = { ThumbCache };
