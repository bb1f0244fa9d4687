'use strict';
// Thumbnails held in memory, by key, the least recently used going first
// once their bytes together pass the bound. A key names one version of
// one file at one size (see Thumbnails.cacheFile), so what is held under
// it never goes stale: a file that changes has a new key.

// Thumbnails larger than this are read from the cache each time.
const MAX_ITEM = 128 * 1024;

class Held {
  constructor(maxBytes) {
    this.maxBytes = maxBytes;
    this.bytes = 0;
    this.items = new Map(); // key -> Buffer, least recently used first
  }

  get(key) {
    const data = this.items.get(key);
    if (data === undefined) return undefined;
    this.items.delete(key);
    this.items.set(key, data);
    return data;
  }

  put(key, data) {
    if (data.length > MAX_ITEM || data.length > this.maxBytes) return;
    this.drop(key);
    this.items.set(key, data);
    this.bytes += data.length;
    for (const [old, bytes] of this.items) {
      if (this.bytes <= this.maxBytes) break;
      this.items.delete(old);
      this.bytes -= bytes.length;
    }
  }

  drop(key) {
    const data = this.items.get(key);
    if (data === undefined) return;
    this.items.delete(key);
    this.bytes -= data.length;
  }

  clear() {
    this.items.clear();
    this.bytes = 0;
  }
}

// Whether `data` is a whole JPEG: its start and end markers. A thumbnail
// torn by a crash (its rename reached the disk before its bytes) is not.
function wholeJpeg(data) {
  const n = data.length;
  return n >= 4 && data[0] === 0xff && data[1] === 0xd8 && data[n - 2] === 0xff && data[n - 1] === 0xd9;
}

module.exports = { Held, wholeJpeg, MAX_ITEM };
