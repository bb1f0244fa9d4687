'use strict';
// A bounded map remembered across restarts. It is bounded twice: past
// `limit` entries, or past `maxBytes` of its file, the oldest go (with
// `touch`, the ones used least recently), and one entry larger than
// `maxEntryBytes` is not kept at all, so what a file or another account
// decides cannot make the record outgrow the server's small heap. It lives
// in one JSON file, { version, entries: [[key, ...fields], ...] }, rewritten
// whole (see atomicfile.js) `delayMs` after it changes, so that a burst of
// changes is one write. At start a file that is no plain file, larger than
// the record may be, damaged or of another version is dropped with a line
// in the log (a large one is never read); entries that do not decode, or
// are too large, are left out.

const fs = require('node:fs');
const { writeAtomicAsync } = require('./atomicfile');

const READ = fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK;

// The bytes of one entry in the file (its JSON and the comma after it).
function entryBytes(key, fields) {
  return Buffer.byteLength(JSON.stringify([key, ...fields])) + 1;
}

class KeptMap {
  // `what` names the record in the log; `encode(value)` gives the fields
  // stored after the key, `decode(fields)` the value again, or null.
  constructor({
    file, limit, maxBytes, maxEntryBytes = 4096, log = null, delayMs = 1000, version = 1, touch = false, what, encode, decode,
  }) {
    this.file = file;
    this.limit = limit;
    this.maxBytes = maxBytes;
    this.maxEntryBytes = maxEntryBytes;
    this.log = log;
    this.delayMs = delayMs;
    this.version = version;
    this.touch = touch;
    this.what = what;
    this.encode = encode;
    this.decode = decode;
    this.entries = new Map(); // key -> value, oldest (or least recently used) first
    this.sizes = new Map(); // key -> its bytes in the file
    this.bytes = 0;
    this.refused = 0;
    this.timer = null;
    this.writing = null;
    this.dirty = false;
    this.load();
  }

  // The file's text, or null when there is none or it is dropped.
  readText() {
    let fd;
    try {
      fd = fs.openSync(this.file, READ);
    } catch (e) {
      if (e.code !== 'ENOENT') this.drop(`cannot be opened (${e.code || e.message})`);
      return null;
    }
    try {
      const st = fs.fstatSync(fd);
      // A file written by this record is never much larger than its bound.
      const wrong = !st.isFile() ? 'is not a plain file'
        : st.size > this.maxBytes + 65536 ? `is too large (${st.size} bytes)` : null;
      if (wrong) {
        this.drop(wrong);
        return null;
      }
      const buf = Buffer.alloc(st.size);
      let got = 0;
      while (got < buf.length) {
        const n = fs.readSync(fd, buf, got, buf.length - got, got);
        if (n === 0) break;
        got += n;
      }
      return buf.toString('utf8', 0, got);
    } catch (e) {
      this.drop(`cannot be read (${e.code || e.message})`);
      return null;
    } finally {
      fs.closeSync(fd);
    }
  }

  // Forgets the file: the record starts empty and is written anew.
  drop(why) {
    this.log?.warn(`${this.what} ${this.file} ${why}: dropped`);
    try {
      if (!fs.lstatSync(this.file).isDirectory()) fs.unlinkSync(this.file);
    } catch { /* gone, or not ours to remove */ }
  }

  load() {
    const text = this.readText();
    if (text === null) return;
    let data;
    try {
      data = JSON.parse(text);
    } catch {
      this.drop('is damaged');
      return;
    }
    if (!data || data.version !== this.version || !Array.isArray(data.entries)) {
      this.drop(data && Number.isInteger(data.version) && data.version !== this.version
        ? `is of version ${data.version}` : 'is damaged');
      return;
    }
    let left = 0;
    for (const item of data.entries.slice(-this.limit)) {
      if (!Array.isArray(item) || typeof item[0] !== 'string') { left += 1; continue; }
      const value = this.decode(item.slice(1));
      if (value === null || !this.keep(item[0], value)) left += 1;
    }
    if (left) this.log?.warn(`${this.what}: ${left} entries left out`);
    this.trim();
  }

  get size() {
    return this.entries.size;
  }

  get(key) {
    const value = this.entries.get(key);
    if (value !== undefined && this.touch) {
      const n = this.sizes.get(key);
      this.entries.delete(key); this.entries.set(key, value);
      this.sizes.delete(key); this.sizes.set(key, n);
    }
    return value;
  }

  delete(key) {
    if (!this.entries.has(key)) return;
    this.bytes -= this.sizes.get(key);
    this.entries.delete(key);
    this.sizes.delete(key);
  }

  // Adds the entry, or gives false when it is too large to keep.
  keep(key, value) {
    this.delete(key);
    const n = entryBytes(key, this.encode(value));
    if (n > this.maxEntryBytes) return false;
    this.entries.set(key, value);
    this.sizes.set(key, n);
    this.bytes += n;
    return true;
  }

  trim() {
    for (const old of this.entries.keys()) {
      if (this.entries.size <= this.limit && this.bytes <= this.maxBytes) break;
      this.delete(old);
    }
  }

  // Remembers `value`; gives false when it is too large to be kept.
  set(key, value) {
    const kept = this.keep(key, value);
    if (!kept) {
      this.refused += 1;
      // A few lines, not one per hostile file.
      if (this.refused <= 3) this.log?.warn(`${this.what}: an entry too large to keep was left out`);
    }
    this.trim();
    this.schedule();
    return kept;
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

module.exports = { KeptMap, entryBytes };
