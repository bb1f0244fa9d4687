'use strict';
// Thumbnails that could not be made, remembered across restarts: a file
// the agent failed on is not given to it again until the file changes
// (the key names the file's path, size and modification time). The record
// is small and bounded: past `limit` entries the oldest go. It lives in
// one JSON file, rewritten whole (see atomicfile.js) shortly after it
// changes.

const fs = require('node:fs');
const { writeAtomicAsync } = require('./atomicfile');

const VERSION = 1;
const MAX_REASON = 200;

class FailMemo {
  constructor({ file, limit = 5000, log = null, delayMs = 200 }) {
    this.file = file;
    this.limit = limit;
    this.log = log;
    this.delayMs = delayMs;
    this.entries = new Map(); // key -> { at, reason }, oldest first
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
      if (e.code !== 'ENOENT') this.log?.warn(`Failed thumbnails record not read: ${e.message}`);
      return;
    }
    if (!data || data.version !== VERSION || !Array.isArray(data.entries)) return;
    for (const item of data.entries.slice(-this.limit)) {
      if (!Array.isArray(item) || typeof item[0] !== 'string' || !Number.isFinite(item[1])) continue;
      this.entries.set(item[0], { at: item[1], reason: typeof item[2] === 'string' ? item[2] : '' });
    }
  }

  get(key) {
    return this.entries.get(key);
  }

  get size() {
    return this.entries.size;
  }

  add(key, reason) {
    this.entries.delete(key);
    this.entries.set(key, { at: Date.now(), reason: String(reason ?? '').slice(0, MAX_REASON) });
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

  // Writes the record now; resolves when it is on disk (or could not be).
  async flush() {
    if (this.timer) { clearTimeout(this.timer); this.timer = null; }
    while (this.writing) await this.writing;
    if (!this.dirty) return;
    this.dirty = false;
    const text = JSON.stringify({ version: VERSION, entries: [...this.entries].map(([k, v]) => [k, v.at, v.reason]) });
    this.writing = writeAtomicAsync(this.file, text, 0o600)
      .catch((e) => this.log?.warn(`Failed thumbnails record not written: ${e.message}`))
      .finally(() => {
        this.writing = null;
        if (this.dirty) this.schedule();
      });
    await this.writing;
  }
}

module.exports = { FailMemo };
