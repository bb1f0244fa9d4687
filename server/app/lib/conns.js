'use strict';
// Who keeps a connection when descriptors or memory run short. Any local
// account can open connections to the loopback port, and a flood of
// connections that send half a request and wait would hold every
// descriptor and the small heap, and keep the user out. So a connection is
// "unproven" until it has carried a request with the user's key or session
// (web.js calls prove()); unproven connections are few, young and the
// first to go:
//
// - at most `maxUnproven` at once, the oldest closed first. Connections
//   are accepted in bursts, and a connection's first bytes are read only
//   in the loop's turn after the one that accepted it: so the excess is
//   closed once a turn (after the reads of that turn), never among the
//   connections just accepted, which have not been heard yet. A client
//   that sends its request at once (the user's) has always been heard
//   before its connection can be closed for room;
// - each is closed HEAD_MS after it came, unless it has proven itself by
//   then (Node's own headersTimeout also cuts off a request head that
//   takes longer than that, but checks only now and then);
// - when accept fails for want of descriptors (EMFILE, ENFILE), or the
//   heap is fuller than HEAP_HIGH, the older half of them is closed.
//
// A proven connection is the user's: at most MAX_PROVEN are kept (the
// oldest goes), each closed by the listener's keep-alive time when idle.
// What happens is counted and logged once a minute, never line by line.

const v8 = require('node:v8');

// A connection that has not proven itself within this long is closed.
const HEAD_MS = 4000;
// The user's own connections kept open at most (a player's or a load's
// many readers: each a few kilobytes of the heap), the oldest closed past it.
const MAX_PROVEN = 1536;
// The heap (of 64 MB) past which unproven connections are shed.
const HEAP_HIGH = 40 * 1048576;
const SWEEP_MS = 500;
const REPORT_MS = 60000;
// Descriptors kept for everything but unproven connections: the user's
// connections, the agents, files being read or sent, the log.
const RESERVED_FDS = 256;

// How many unproven connections a descriptor limit of `fds` leaves room
// for: half of what is left after the reserve, from 64 to 4096.
function unprovenFor(fds) {
  return Math.max(64, Math.min(4096, Math.floor((fds - RESERVED_FDS) / 2)));
}

class Connections {
  constructor({ log, maxUnproven = 1024, headMs = HEAD_MS, heapHigh = HEAP_HIGH }) {
    this.log = log;
    this.maxUnproven = maxUnproven;
    this.headMs = headMs;
    this.heapHigh = heapHigh;
    this.unproven = new Map(); // socket -> time it came, oldest first
    this.proven = new Set();
    this.fresh = new Set(); // accepted since the last settle()
    this.settling = false;
    this.counts = { closed: 0, late: 0, shed: 0, acceptFailed: 0 };
    this.timer = setInterval(() => this.sweep(), SWEEP_MS);
    this.timer.unref();
    this.reporter = setInterval(() => this.report(), REPORT_MS);
    this.reporter.unref();
  }

  // Watches the connections of the HTTP server `server`.
  watch(server) {
    server.on('connection', (socket) => this.add(socket));
    server.on('error', (e) => {
      // Errors of listening itself are listen.js's.
      if (e.syscall === 'accept') this.acceptFailed(e);
    });
  }

  add(socket) {
    this.unproven.set(socket, Date.now());
    socket.once('close', () => {
      this.unproven.delete(socket);
      this.proven.delete(socket);
      this.fresh.delete(socket);
    });
    this.fresh.add(socket);
    if (!this.settling) {
      this.settling = true;
      setImmediate(() => this.settle());
    }
  }

  // Closes the oldest unproven connections past the limit, of those that
  // have had a turn to be heard.
  settle() {
    this.settling = false;
    let excess = this.unproven.size - this.maxUnproven;
    for (const socket of this.unproven.keys()) {
      if (excess <= 0) break;
      if (this.fresh.has(socket)) continue;
      this.close(socket, 'closed');
      excess -= 1;
    }
    this.fresh.clear();
  }

  // The connection carried a request of the user's.
  prove(socket) {
    if (!socket || this.proven.has(socket) || !this.unproven.delete(socket)) return;
    this.proven.add(socket);
    if (this.proven.size > MAX_PROVEN) {
      const oldest = this.proven.values().next().value;
      this.proven.delete(oldest);
      oldest.destroy();
    }
  }

  close(socket, why) {
    this.unproven.delete(socket);
    this.fresh.delete(socket);
    this.counts[why] += 1;
    socket.destroy();
  }

  // Closes the older half of the unproven connections that have been heard.
  shed() {
    let n = Math.ceil(this.unproven.size / 2);
    for (const socket of this.unproven.keys()) {
      if (n <= 0) break;
      if (this.fresh.has(socket)) continue;
      this.close(socket, 'shed');
      n -= 1;
    }
  }

  // No descriptor was left for a connection: the limit was set too high
  // for what else holds descriptors, so it comes down to three quarters
  // of what is held now, and half of those go.
  acceptFailed() {
    this.counts.acceptFailed += 1;
    const lower = Math.max(16, Math.floor(this.unproven.size * 0.75));
    if (lower < this.maxUnproven) {
      this.log.warn(`No descriptor left for a connection: at most ${lower} connections without the key from now on`);
      this.maxUnproven = lower;
    }
    this.shed();
  }

  sweep() {
    const oldest = Date.now() - this.headMs;
    for (const [socket, at] of this.unproven) {
      if (at > oldest) break;
      this.close(socket, 'late');
    }
    if (this.unproven.size && v8.getHeapStatistics().used_heap_size > this.heapHigh) this.shed();
  }

  report() {
    const c = this.counts;
    if (!c.closed && !c.late && !c.shed && !c.acceptFailed) return;
    this.log.warn(`Connections without the key closed in the last minute: ${c.late} too slow, ` +
      `${c.closed} over the limit of ${this.maxUnproven}, ${c.shed} shed for room; ` +
      `${c.acceptFailed} connections could not be accepted (no descriptor left)`);
    this.counts = { closed: 0, late: 0, shed: 0, acceptFailed: 0 };
  }

  stop() {
    this.report();
    clearInterval(this.timer);
    clearInterval(this.reporter);
  }
}

module.exports = { Connections, unprovenFor, HEAD_MS };
