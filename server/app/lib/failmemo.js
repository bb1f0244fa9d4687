'use strict';
// Thumbnails that could not be made, remembered across restarts: a file
// the agent failed on is not given to it again until the file changes
// (the key names the file's path, size and modification time). The record
// is small and bounded, in entries and in bytes: past either the oldest go
// (see record.js).

const { KeptMap } = require('./record');

const MAX_REASON = 200;
const MAX_BYTES = 1048576;

class FailMemo extends KeptMap {
  constructor({ file, limit = 5000, maxBytes = MAX_BYTES, log = null, delayMs = 200 }) {
    super({
      file, limit, maxBytes, maxEntryBytes: 1024, log, delayMs, version: 1, what: 'Failed thumbnails record',
      // Stored as [key, time, reason].
      encode: (v) => [v.at, v.reason],
      decode: ([at, reason]) => (Number.isFinite(at)
        ? { at, reason: typeof reason === 'string' ? reason.slice(0, MAX_REASON) : '' } : null),
    });
  }

  add(key, reason) {
    this.set(key, { at: Date.now(), reason: String(reason ?? '').slice(0, MAX_REASON) });
  }
}

module.exports = { FailMemo };
