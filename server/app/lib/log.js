'use strict';
// The server's log file: one line per event, each with a local time stamp.
// Written synchronously so that the last lines before an exit are not lost.
// Its size on disk is bounded: a line is cut to MAX_LINE bytes, and past
// `maxBytes` the file becomes the one older generation kept. What another
// account can cause (requests without the key) is not written line by
// line but counted by a Tally, a line a minute with a few samples, so that
// it cannot fill or rotate away the user's lines.

const fs = require('node:fs');
const path = require('node:path');

const MAX_BYTES = 4 * 1024 * 1024;
const MAX_LINE = 2000;
// What a tally keeps of each sample, and how many samples a minute.
const SAMPLE_CHARS = 80;
const SAMPLES = 3;
const TALLY_MS = 60000;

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
    let body = String(text).replace(/[\r\n]+/g, ' ');
    if (body.length > MAX_LINE) body = `${body.slice(0, MAX_LINE)}\u2026`;
    const line = Buffer.from(`${stamp()} [${process.pid}] ${level} ${body}\n`);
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

// Events counted rather than logged: `note(sample)` counts one, and once
// a minute (and at `flush`) one line says how many there were, with the
// first few samples cut short.
class Tally {
  constructor(log, what, everyMs = TALLY_MS) {
    this.log = log;
    this.what = what;
    this.count = 0;
    this.samples = [];
    this.timer = setInterval(() => this.flush(), everyMs);
    this.timer.unref();
  }

  note(sample) {
    this.count += 1;
    if (this.samples.length < SAMPLES) {
      const s = String(sample);
      this.samples.push(s.length > SAMPLE_CHARS ? `${s.slice(0, SAMPLE_CHARS)}\u2026` : s);
    }
  }

  flush() {
    if (!this.count) return;
    this.log.warn(`${this.count} ${this.what} since the last count; the first: ${this.samples.map((s) => JSON.stringify(s)).join(', ')}`);
    this.count = 0;
    this.samples = [];
  }

  stop() {
    this.flush();
    clearInterval(this.timer);
  }
}

module.exports = { Log, Tally, stamp, MAX_LINE };
