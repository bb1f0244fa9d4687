'use strict';
// Server-Sent Events to the pages: `changed` with the folders whose
// content changed (gathered and sent at most every CHANGED_MS), `progress`
// while the library is being indexed (at most every PROGRESS_MS), and a
// comment line every KEEP_MS so that the connection stays. Listeners are
// bounded; what is held is one set of folder names, itself bounded: past
// MAX_FOLDERS the event names the library's folders instead.

const CHANGED_MS = 250;
const PROGRESS_MS = 1000;
const KEEP_MS = 20000;
const MAX_LISTENERS = 16;
const MAX_FOLDERS = 200;

class Events {
  constructor({ progress, roots, keepMs = KEEP_MS }) {
    this.progress = progress;
    this.roots = roots;
    this.keepMs = keepMs;
    this.listeners = new Set();
    this.folders = new Set();
    this.overflow = false;
    this.changedTimer = null;
    this.changedAt = 0;
    this.progressTimer = null;
    this.progressAt = 0;
  }

  get full() {
    return this.listeners.size >= MAX_LISTENERS;
  }

  // Serves one listener on `res` until it goes; resolves then.
  listen(req, res) {
    res.writeHead(200, {
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-store',
      'X-Content-Type-Options': 'nosniff',
      Connection: 'keep-alive',
    });
    res.write(': index events\n\n');
    this.listeners.add(res);
    const keep = setInterval(() => res.write(': keep\n\n'), this.keepMs);
    return new Promise((resolve) => {
      const end = () => {
        clearInterval(keep);
        this.listeners.delete(res);
        resolve();
      };
      res.once('close', end);
      req.once('close', end);
    });
  }

  send(event, data) {
    const line = `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
    for (const res of this.listeners) res.write(line);
  }

  // A folder (real path) whose content changed; null: anything may have.
  changed(folder) {
    if (folder === null || this.folders.size >= MAX_FOLDERS) this.overflow = true;
    else this.folders.add(folder);
    if (this.changedTimer) return;
    const wait = Math.max(0, this.changedAt + CHANGED_MS - Date.now());
    this.changedTimer = setTimeout(() => {
      this.changedTimer = null;
      this.changedAt = Date.now();
      const folders = this.overflow ? this.roots() : [...this.folders];
      this.folders.clear();
      this.overflow = false;
      this.send('changed', { folders });
    }, wait);
    this.changedTimer.unref();
  }

  progressed() {
    if (this.progressTimer) return;
    const wait = Math.max(0, this.progressAt + PROGRESS_MS - Date.now());
    this.progressTimer = setTimeout(() => {
      this.progressTimer = null;
      this.progressAt = Date.now();
      if (this.listeners.size) this.send('progress', this.progress());
    }, wait);
    this.progressTimer.unref();
  }

  stop() {
    clearTimeout(this.changedTimer);
    clearTimeout(this.progressTimer);
    for (const res of this.listeners) res.end();
  }
}

module.exports = { Events, MAX_LISTENERS };
