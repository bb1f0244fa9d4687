'use strict';
// The thumbnail cache on disk: a folder of 256 folders named by the first
// two hex digits of each thumbnail's key. Knows how much room is left, and
// keeps the cache under its limit.

const fs = require('node:fs');
const path = require('node:path');
const { tempPid, processEnded } = require('../atomicfile');

// A cache with less room than this cannot be relied on to take a thumbnail.
const MIN_FREE_BYTES = 8 * 1048576;
// A temporary file in the cache older than this is left over, whoever made it.
const STALE_TEMP_MS = 3600 * 1000;
// Hours of age told apart when the thumbnail cache is pruned.
const AGE_BUCKETS = 24 * 90;

class ThumbCache {
  constructor({ dir, log, limit = 0 }) {
    this.dir = dir;
    this.log = log;
    this.limit = limit;
    // The cache's size as last counted, and what was made since.
    this.bytes = null;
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

  // A thumbnail of `size` bytes was put in the cache.
  added(size) {
    if (this.bytes !== null) this.bytes += size;
  }

  // After a run that made `made` thumbnails: the cache is counted again
  // only when what was made may have taken it past its limit.
  async afterRun(made) {
    if (made > 0 && this.limit && !(this.bytes !== null && this.bytes <= this.limit)) {
      await this.prune(this.limit);
    }
  }

  // Each file of the cache's folders (one folder read at a time, so
  // that a large cache never sits in the heap): `visit(file, name, st)`
  // for the plain files of this user, links not followed.
  async eachCached(visit) {
    let dirs;
    try { dirs = await fs.promises.readdir(this.dir, { withFileTypes: true }); } catch { return; }
    for (const d of dirs) {
      if (!d.isDirectory()) continue;
      const dir = path.join(this.dir, d.name);
      let names;
      try { names = await fs.promises.readdir(dir); } catch { continue; }
      for (const name of names) {
        const file = path.join(dir, name);
        const st = await fs.promises.lstat(file).catch(() => null);
        if (st && st.isFile() && st.uid === process.getuid()) await visit(file, name, st);
      }
    }
  }

  // Keeps the thumbnail cache under `limitBytes`: the thumbnails used least
  // recently go first (told apart by the hour), down to four fifths of the
  // limit. Temporary files that a killed process left behind go too (see
  // atomicfile.js): those of a process that has ended, and any an hour
  // old. Two passes over the folders, the first counting bytes by age, the
  // second removing the oldest: what is held does not grow with the cache.
  async prune(limitBytes) {
    const now = Date.now();
    const age = (st) => Math.max(0, Math.min(AGE_BUCKETS, Math.floor((now - st.mtimeMs) / 3600000)));
    const byAge = new Float64Array(AGE_BUCKETS + 1);
    let total = 0;
    let stale = 0;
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
    this.bytes = total;
    if (stale) this.log.info(`Removed ${stale} stale temporary files from the thumbnail cache`);
    if (total <= limitBytes) return;
    // Everything older than `cutoff` goes, and of that hour `partly` bytes.
    const excess = total - limitBytes * 0.8;
    let cutoff = AGE_BUCKETS;
    let older = 0;
    while (cutoff > 0 && older + byAge[cutoff] < excess) { older += byAge[cutoff]; cutoff -= 1; }
    let partly = excess - older;
    let removed = 0;
    await this.eachCached(async (file, name, st) => {
      if (tempPid(name) !== null) return;
      const a = age(st);
      if (a < cutoff || (a === cutoff && partly <= 0)) return;
      if (a === cutoff) partly -= st.size;
      await fs.promises.unlink(file).then(() => { removed += 1; total -= st.size; }, () => {});
    });
    this.bytes = total;
    this.log.info(`Thumbnail cache pruned: ${removed} removed, ${Math.round(total / 1048576)} MB kept`);
  }
}

module.exports = { ThumbCache };
