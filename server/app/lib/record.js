'use strict';
// A bounded map remembered across restarts: past `limit` entries the
// oldest go (with `touch`, the ones used least recently). It lives in one
// JSON file, { version, entries: [[key, ...fields], ...] }, rewritten whole
// (see atomicfile.js) `delayMs` after it changes, so that a burst of
// changes is one write. A file of another version, or one that cannot be
// read, is taken as empty; entries that do not decode are left out.

const fs = require('node:fs');
const { writeAtomicAsync } = require('./atomicfile');

class KeptMap {
  // `what` names the record in the log; `encode(value)` gives the fields
  // stored after the key, `decode(fields)` the value again, or null.
  constructor({ file, limit, log = null, delayMs = 1000, version = 1, touch = false, what, encode, decode }) {
    this.file = file;
    this.limit = limit;
    this.log = log;
    this.delayMs = delayMs;
    this.version = version;
    this.touch = touch;
    this.what = what;
    this.encode = encode;
    this.decode = decode;
    this.entries = new Map(); // key -> value, oldest (or least recently used) first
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
      if (e.code !== 'ENOENT') this.log?.warn(`${this.what} not read: ${e.message}`);
      return;
    }
    if (!data || data.version !== this.version || !Array.isArray(data.entries)) return;
    for (const item of data.entries.slice(-this.limit)) {
      if (!Array.isArray(item) || typeof item[0] !== 'string') continue;
      const value = this.decode(item.slice(1));
      if (value !== null) this.entries.set(item[0], value);
    }
  }

  get size() {
    return this.entries.size;
  }

  get(key) {
    const value = this.entries.get(key);
    if (value !== undefined && this.touch) { this.entries.delete(key); this.entries.set(key, value); }
    return value;
  }

  set(key, value) {
    this.entries.delete(key);
    this.entries.set(key, value);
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
    const text = JSON.stringify({ version: this.version, entries: [...this.entries].map(([k, v]) => [k, ...this.encode(v)]) });
    this.writing = writeAtomicAsync(this.file, text, 0o600)
      .catch((e) => this.log?.warn(`${this.what} not written: ${e.message}`))
      .finally(() => {
        this.writing = null;
        if (this.dirty) this.schedule();
      });
    await this.writing;
  }
}

module.exports = { KeptMap };
