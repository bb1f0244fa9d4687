'use strict';
// Thumbnails that could not be made, in the index: a file the agent
// failed on is not given to it again until the file changes (the key
// names the file's path, size, time and the thumbnail asked for). Bounded:
// past `limit` entries the oldest go (a key added again is new again).

const MAX_REASON = 200;

class FailStore {
  constructor(db, { limit = 5000 } = {}) {
    this.db = db;
    this.limit = limit;
  }

  get(key) {
    return this.db.get('SELECT at, reason FROM failed WHERE key = ?', [key]) || undefined;
  }

  add(key, reason) {
    this.db.transaction(() => {
      this.db.run('INSERT OR REPLACE INTO failed (key, at, reason) VALUES (?, ?, ?)',
        [key, Date.now(), String(reason ?? '').slice(0, MAX_REASON)]);
      const { n } = this.db.get('SELECT count(*) AS n FROM failed');
      if (n > this.limit) {
        this.db.run('DELETE FROM failed WHERE key IN (SELECT key FROM failed ORDER BY rowid LIMIT ?)', [n - this.limit]);
      }
    });
  }

  get size() {
    return this.db.get('SELECT count(*) AS n FROM failed').n;
  }

  // Every change is written when made.
  async flush() {}
}

module.exports = { FailStore };
