'use strict';
// The facts read from files' content (media.js), remembered across
// restarts so that a file is read once while it stays the same: the key
// names the file's path, size, modification time and inode. The record is
// bounded (past `limit` entries the ones used least recently go) and lives
// in one JSON file, rewritten whole (see atomicfile.js) shortly after it
// changes. A record of another version is read as empty: the facts are
// read again.

const crypto = require('node:crypto');
const fs = require('node:fs');
const { writeAtomicAsync } = require('./atomicfile');
const { toFs } = require('./fsname');

// Raised whenever what media.js reads changes.
const VERSION = 1;

function factsKey(real, st) {
  return crypto.createHash('sha1').update(toFs(real))
    .update(`\0${st.size}\0${st.mtimeMs}\0${st.ino}`).digest('hex');
}

class FactsCache {
  constructor({ file, limit = 20000, log = null, delayMs = 1000 }) {
    this.file = file;
    this.limit = limit;
    this.log = log;
    this.delayMs = delayMs;
    this.entries = new Map(); // key -> facts, least recently used first
    this.timer = null;
    this.writing = null;
    this.dirty = false;
    this.load();
  }

  load() {
    let data;
    try {
      data = JSON.parse(fs.readFileSync(this.file, 'utf8'));
    } catch (e) {
      if (e.code !== 'ENOENT') this.log?.warn(`Facts record not read: ${e.message}`);
      return;
    }
    if (!data || data.version !== VERSION || !Array.isArray(data.entries)) return;
    for (const item of data.entries.slice(-this.limit)) {
      if (Array.isArray(item) && typeof item[0] === 'string' && item[1] && typeof item[1] === 'object') {
        this.entries.set(item[0], item[1]);
      }
    }
  }

  get(key) {
    const facts = this.entries.get(key);
    if (facts) { this.entries.delete(key); this.entries.set(key, facts); }
    return facts;
  }

  set(key, facts) {
    this.entries.delete(key);
    this.entries.set(key, facts);
    for (const old of this.entries.keys()) {
      if (this.entries.size <= this.limit) break;
      this.entries.delete(old);
    }
    this.schedule();
  }

  schedule() {
    this.dirty = true;
    if (this.timer || this.writing) return;
    this.timer = setTimeout(() => { this.timer = null; this.flush(); }, this.delayMs);
    this.timer.unref?.();
  }

  async flush() {
    if (this.timer) { clearTimeout(this.timer); this.timer = null; }
    while (this.writing) await this.writing;
    if (!this.dirty) return;
    this.dirty = false;
    const text = JSON.stringify({ version: VERSION, entries: [...this.entries] });
    this.writing = writeAtomicAsync(this.file, text, 0o600)
      .catch((e) => this.log?.warn(`Facts record not written: ${e.message}`))
      .finally(() => {
        this.writing = null;
        if (this.dirty) this.schedule();
      });
    await this.writing;
  }
}

module.exports = { FactsCache, factsKey, VERSION };
