'use strict';
// The server's log file: one line per event, each with a local time stamp.
// Lines wait in a bounded buffer and are written in the background, a
// write at a time, so that no request waits for the disk; past the
// buffer's bound lines are dropped and counted (a line says how many once
// there is room). What waits is written before the server ends (close,
// and at exit), so that the last lines are not lost.
// Its size on disk is bounded: a line is cut to MAX_LINE bytes, and past
// `maxBytes` the file becomes the one older generation kept. What another
// account can cause (requests without the key) is not written line by
// line but counted by a Tally, a line a minute with a few samples, so that
// it cannot fill or rotate away the user's lines.

const fs = require('node:fs');
const path = require('node:path');

const MAX_BYTES = 4 * 1024 * 1024;
const MAX_LINE = 2000;
// Bytes of lines waiting to be written, at most.
const MAX_WAITING = 1048576;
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
  constructor(file, maxBytes = MAX_BYTES, maxWaiting = MAX_WAITING) {
    this.file = file;
    this.maxBytes = maxBytes;
    this.maxWaiting = maxWaiting;
    this.waiting = []; // Buffers of lines, oldest first
    this.waitingBytes = 0;
    this.writing = false;
    this.inflight = null;
    this.idle = null;
    this.dropped = 0;
    fs.mkdirSync(path.dirname(file), { recursive: true });
    this.open();
    this.atExit = () => this.flushSync();
    process.on('exit', this.atExit);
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
    if (this.waitingBytes + line.length > this.maxWaiting) {
      this.dropped += 1;
      return;
    }
    if (this.dropped) this.noteDropped();
    this.waiting.push(line);
    this.waitingBytes += line.length;
    if (!this.writing) this.pump();
  }

  noteDropped() {
    const line = Buffer.from(`${stamp()} [${process.pid}] WARN ${this.dropped} log lines dropped: the log could not keep up\n`);
    this.dropped = 0;
    this.waiting.push(line);
    this.waitingBytes += line.length;
  }

  // Writes what waits, in one write, then what came meanwhile.
  pump() {
    if (this.closeAfter !== undefined) { fs.close(this.closeAfter, () => {}); this.closeAfter = undefined; }
    if (this.fd === null || !this.waiting.length) {
      this.writing = false;
      if (this.idle) { this.idle(); this.idle = null; }
      return;
    }
    this.writing = true;
    const data = this.waiting.length === 1 ? this.waiting[0] : Buffer.concat(this.waiting, this.waitingBytes);
    this.waiting = [];
    this.inflight = data;
    const fd = this.fd;
    fs.write(fd, data, 0, data.length, null, (err, written) => {
      this.inflight = null;
      this.waitingBytes -= data.length;
      if (!err && written < data.length && this.fd === fd) {
        // The rest goes first next time.
        const rest = data.subarray(written);
        this.waiting.unshift(rest);
        this.waitingBytes += rest.length;
      }
      // A full disk must not stop the server: what failed is let go.
      if (!err) this.grew(written);
      this.pump();
    });
  }

  grew(bytes) {
    this.size += bytes;
    if (this.size > this.maxBytes && this.fd !== null) {
      try {
        fs.closeSync(this.fd);
        this.fd = null;
        this.open();
      } catch { this.fd = null; }
    }
  }

  // Writes what waits now, blocking: at the end of the server. The lines
  // of a write still under way are written too, since the process may end
  // before it is done (were it done after all, they would show twice).
  flushSync() {
    if (this.fd === null) return;
    if (this.dropped) this.noteDropped();
    const data = Buffer.concat(this.inflight ? [this.inflight, ...this.waiting] : this.waiting);
    this.waiting = [];
    this.inflight = null;
    try {
      this.size += fs.writeSync(this.fd, data);
    } catch { /* a full disk must not stop the server */ }
  }

  info(text) { this.write('INFO', text); }
  warn(text) { this.write('WARN', text); }
  error(text) { this.write('ERROR', text); }

  // Waits for the write under way, then closes: every line once.
  async end() {
    if (this.writing) await new Promise((resolve) => { this.idle = resolve; });
    this.close();
  }

  // A write under way keeps the descriptor until it is done: closed
  // under it, its number could be another file's by then.
  close() {
    this.flushSync();
    process.removeListener('exit', this.atExit);
    const fd = this.fd;
    this.fd = null;
    if (fd === null) return;
    if (this.writing) this.closeAfter = fd; else fs.closeSync(fd);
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
