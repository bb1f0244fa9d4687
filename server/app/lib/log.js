'use strict';
// The server's log file: one line per event, each with a local time stamp.
// Written synchronously so that the last lines before an exit are not lost.

const fs = require('node:fs');
const path = require('node:path');

const MAX_BYTES = 4 * 1024 * 1024;

function stamp(d = new Date()) {
  const p = (n, w = 2) => String(n).padStart(w, '0');
  const off = -d.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ` +
    `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}` +
    `${sign}${p(Math.floor(Math.abs(off) / 60))}${p(Math.abs(off) % 60)}`;
}

class Log {
  constructor(file, maxBytes = MAX_BYTES) {
    this.file = file;
    this.maxBytes = maxBytes;
    fs.mkdirSync(path.dirname(file), { recursive: true });
    this.open();
  }

  // Keeps one older generation, at start and whenever the file outgrows
  // its limit while the server runs, so it cannot grow without end.
  open() {
    try {
      if (fs.statSync(this.file).size > this.maxBytes) fs.renameSync(this.file, `${this.file}.1`);
    } catch { /* no log yet */ }
    this.fd = fs.openSync(this.file, 'a', 0o600);
    this.size = fs.fstatSync(this.fd).size;
  }

  write(level, text) {
    if (this.fd === null) return;
    // One event is one line, whatever the text holds.
    const line = Buffer.from(`${stamp()} [${process.pid}] ${level} ${String(text).replace(/[\r\n]+/g, ' ')}\n`);
    try {
      fs.writeSync(this.fd, line);
      this.size += line.length;
      if (this.size > this.maxBytes) {
        fs.closeSync(this.fd);
        this.fd = null;
        this.open();
      }
    } catch { /* a full disk must not stop the server */ }
  }

  info(text) { this.write('INFO', text); }
  warn(text) { this.write('WARN', text); }
  error(text) { this.write('ERROR', text); }

  close() {
    if (this.fd !== null) { fs.closeSync(this.fd); this.fd = null; }
  }
}

module.exports = { Log, stamp };
