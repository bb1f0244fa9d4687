'use strict';
// Pauses before trying something again that failed for a passing reason:
// the first pause is `baseMs`, each further failure of the same key
// doubles it, up to `maxMs`. Kept in memory only, for at most `limit`
// keys (the oldest go first).

class Backoff {
  constructor({ baseMs = 30000, maxMs = 3600000, limit = 5000 } = {}) {
    this.baseMs = baseMs;
    this.maxMs = maxMs;
    this.limit = limit;
    this.entries = new Map(); // key -> { count, until, reason }, oldest first
  }

  // The last failure of `key` while its pause lasts, else undefined.
  pausing(key) {
    const entry = this.entries.get(key);
    return entry && Date.now() < entry.until ? entry : undefined;
  }

  failed(key, reason) {
    const count = (this.entries.get(key)?.count || 0) + 1;
    const wait = Math.min(this.maxMs, this.baseMs * 2 ** Math.min(count - 1, 30));
    this.entries.delete(key);
    this.entries.set(key, { count, until: Date.now() + wait, reason: String(reason ?? '').slice(0, 200) });
    for (const old of this.entries.keys()) {
      if (this.entries.size <= this.limit) break;
      this.entries.delete(old);
    }
  }

  forget(key) {
    this.entries.delete(key);
  }
}

module.exports = { Backoff };
