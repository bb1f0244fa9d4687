'use strict';
// The facts read from files' content (media.js), remembered across
// restarts so that a file is read once while it stays the same: the key
// names the file's path, size, modification time and inode. The record is
// bounded: past `limit` entries the ones used least recently go (see
// record.js). A record of another version is read as empty: the facts are
// read again.

const crypto = require('node:crypto');
const { KeptMap } = require('./record');
const { toFs } = require('./fsname');

// Raised whenever what media.js reads changes.
const VERSION = 2;

function factsKey(real, st) {
  return crypto.createHash('sha1').update(toFs(real))
    .update(`\0${st.size}\0${st.mtimeMs}\0${st.ino}`).digest('hex');
}

class FactsCache extends KeptMap {
  constructor({ file, limit = 20000, log = null, delayMs = 1000 }) {
    super({
      file, limit, log, delayMs, version: VERSION, touch: true, what: 'Facts record',
      // Stored as [key, facts].
      encode: (facts) => [facts],
      decode: ([facts]) => (facts && typeof facts === 'object' ? facts : null),
    });
  }
}

module.exports = { FactsCache, factsKey, VERSION };
