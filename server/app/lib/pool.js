'use strict';
// A pool of TroviaAgent children, so that thumbnails are made on every core.
//
// Requests wait in one queue and go to whichever agent is free, one at a
// time per agent: what a page waits for (urgent) ahead of background work,
// in the order pages asked (see Demand). A page calls off what scrolled far
// out of its view and a browser has only a few requests under way at a
// time, so what waits here is what the page shows now; taking the newest
// first would leave a screen's first tiles to the last while more came. An
// agent that dies or overruns is replaced by its own restart; the others
// go on with their requests. A request whose agent died under it is tried
// once more on a live agent. The queue is bounded: beyond its limit a
// request is answered at once with { err, busy: true }.
// The first agent also owns power management (see power.js), so that
// pm_deny and pm_allow always reach the same process.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { EventEmitter } = require('node:events');
const { Agent } = require('./agent');

// Two at least: one agent stuck on a slow file leaves another for pages.
const MIN_AGENTS = 2;
// What one agent may take while it decodes, at most (its decode budget and
// what it runs on); the agents together take at most MEMORY_SHARE of the
// machine's memory.
const AGENT_MEMORY = 512 * 1048576;
const MEMORY_SHARE = 0.5;
const MAX_QUEUE = 512;
// Background work waits while a page is asking: until this long after the
// last page request came or was answered. A browser has only a few requests
// under way and sends the next once one is answered; an agent that took
// background work in that moment would keep the page's next thumbnail
// waiting for it.
const PAGE_QUIET_MS = 100;

// The answer to a request that nobody waits for any more.
const WITHDRAWN = Object.freeze({ err: 'Nobody waits for this any more', transient: true, withdrawn: true });

// Who wants one piece of work that takes one or more agent requests (a
// thumbnail: minfo, then scale). Pages that wait for it come and may go
// away; the background fill, once it wants the work, stays. While a page
// waits, the work ranks as that page's wish, in the order of the wishes
// (the work of a thumbnail keeps its place from its first request to its
// last); when its last page has gone it is background work again if the fill
// wants it, and otherwise its requests still waiting are dropped.
class Demand {
  constructor(pool) {
    this.pool = pool;
    this.rank = 0; // 0: background work
    this.pages = 0; // pages waiting that may go away
    this.stays = false; // wanted by one that does not go away
    this.staysUrgent = false;
    this.dropped = false;
  }

  // One more wants the work: `urgent` when a page waits for it; `signal`
  // aborts when it stops waiting (without one it waits to the end).
  want({ urgent = false, signal = null } = {}) {
    if (urgent) {
      this.rank = this.pool.nextRank();
      this.pool.pageAt = Date.now();
    }
    if (!signal) {
      this.stays = true;
      if (urgent) this.staysUrgent = true;
      return;
    }
    if (signal.aborted) { this.left(); return; }
    this.pages += 1;
    signal.addEventListener('abort', () => { this.pages -= 1; this.left(); }, { once: true });
  }

  left() {
    if (this.pages > 0) return;
    if (!this.stays) {
      this.dropped = true;
      this.pool.drop(this);
    } else if (!this.staysUrgent) {
      this.rank = 0;
    }
  }
}

// The processors of a list such as "0-3,8,10-11" (Cpus_allowed_list).
function countCpuList(text) {
  let n = 0;
  for (const part of String(text).trim().split(',')) {
    const m = /^(\d+)(?:-(\d+))?$/.exec(part.trim());
    if (m) n += (m[2] === undefined ? 0 : Number(m[2]) - Number(m[1])) + 1;
  }
  return n;
}

// The processors this process may run on: its affinity mask, and the
// quota of its control group (cpu.max, "<quota> <period>", of its group
// and those above it), whichever allows fewer.
function usableCores() {
  let cores;
  if (typeof os.availableParallelism === 'function') cores = os.availableParallelism();
  else {
    try {
      const m = /^Cpus_allowed_list:\s*(\S+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'));
      cores = m ? countCpuList(m[1]) : 0;
    } catch { cores = 0; }
    if (!cores) cores = os.cpus().length || 1;
  }
  const quota = cgroupCpus();
  return Math.max(1, quota ? Math.min(cores, quota) : cores);
}

// The processors the cgroup v2 quota allows (rounded up), or 0 for none.
function cgroupCpus(root = '/sys/fs/cgroup') {
  let group;
  try {
    const m = /^0::(\/.*)$/m.exec(fs.readFileSync('/proc/self/cgroup', 'utf8'));
    if (!m) return 0;
    group = m[1];
  } catch { return 0; }
  let least = 0;
  for (let dir = group; ; dir = path.posix.dirname(dir)) {
    try {
      const [quota, period] = fs.readFileSync(path.posix.join(root, dir, 'cpu.max'), 'utf8').trim().split(/\s+/);
      const cpus = quota === 'max' ? 0 : Math.ceil(Number(quota) / Number(period));
      if (cpus > 0 && (!least || cpus < least)) least = cpus;
    } catch { /* no quota here */ }
    if (dir === '/') break;
  }
  return least;
}

// The number of agents for this machine: one for each processor it may
// use, at least MIN_AGENTS, and no more than its memory takes; a setting
// may ask for fewer.
function poolSize(wanted, { cores = usableCores(), memory = os.totalmem() } = {}) {
  const byMemory = Math.max(MIN_AGENTS, Math.floor((memory * MEMORY_SHARE) / AGENT_MEMORY));
  const size = Math.min(byMemory, Math.max(MIN_AGENTS, cores));
  return Number.isInteger(wanted) && wanted >= 1 ? Math.min(size, wanted) : size;
}

class AgentPool extends EventEmitter {
  constructor({ exe, log, size, timeoutMs, maxQueue = MAX_QUEUE, pageQuietMs = PAGE_QUIET_MS }) {
    super();
    this.exe = exe;
    this.log = log;
    this.maxQueue = maxQueue;
    this.pageQuietMs = pageQuietMs;
    this.pageAt = -Infinity; // when a page request last came or was answered
    this.quietTimer = null;
    this.queue = [];
    this.stopping = false;
    this.retries = 0;
    this.ranks = 0;
    // The pool spreads the work over the cores, one agent each: an agent's
    // image library then works on one thread, unless told otherwise.
    const env = size > 1 && !process.env.VIPS_CONCURRENCY ? { ...process.env, VIPS_CONCURRENCY: '1' } : undefined;
    this.agents = Array.from({ length: size }, () => new Agent({ exe, log, timeoutMs, env }));
    for (const agent of this.agents) {
      agent.on('ready', () => this.pump());
      agent.on('idle', () => this.pump());
      agent.on('down', () => this.failIfNoneLeft());
    }
  }

  get size() { return this.agents.length; }
  // The agent that owns power management.
  get owner() { return this.agents[0]; }
  get pid() { return this.owner.pid; }
  get pids() { return this.agents.map((a) => a.pid); }
  get restarts() { return this.agents.reduce((n, a) => n + a.restarts, 0); }
  // Requests waiting for an agent.
  get waiting() { return this.queue.length; }

  nextRank() {
    this.ranks += 1;
    return this.ranks;
  }

  // A new piece of work that nobody wants yet (see Demand).
  demand() {
    return new Demand(this);
  }

  // Resolves once every agent is ready; rejects with the first reason one
  // of them cannot start.
  start() {
    return Promise.all(this.agents.map((a) => a.start()));
  }

  // Sends one request; resolves with {res: value} or {err: text}. It is
  // part of the work of `demand` when given, else of its own, urgent or
  // not.
  request(name, args = undefined, { timeoutMs, urgent = false, demand = null } = {}) {
    if (this.stopping) return Promise.resolve({ err: 'Server is stopping', transient: true });
    if (demand && demand.dropped) return Promise.resolve({ ...WITHDRAWN });
    if (this.queue.length >= this.maxQueue) {
      return Promise.resolve({ err: 'Too many requests waiting for the agents', busy: true, transient: true });
    }
    return new Promise((resolve) => {
      const entry = { name, args, timeoutMs, resolve, retried: false, demand: demand || { rank: urgent ? this.nextRank() : 0 } };
      if (entry.demand.rank > 0) this.pageAt = Date.now();
      this.queue.push(entry);
      this.pump();
    });
  }

  // The next request to send: of the page requests the first wished for,
  // else the first of the background work.
  take() {
    let best = 0;
    const before = (a, b) => a > 0 && (b === 0 || a < b);
    for (let i = 1; i < this.queue.length; i += 1) {
      if (before(this.queue[i].demand.rank, this.queue[best].demand.rank)) best = i;
    }
    return this.queue.splice(best, 1)[0];
  }

  // The requests of `demand` still waiting are answered WITHDRAWN.
  drop(demand) {
    const dropped = this.queue.filter((e) => e.demand === demand);
    if (dropped.length === 0) return;
    this.queue = this.queue.filter((e) => e.demand !== demand);
    for (const entry of dropped) entry.resolve({ ...WITHDRAWN });
  }

  pump() {
    for (const agent of this.agents) {
      if (this.queue.length === 0) return;
      if (!agent.idle) continue;
      const entry = this.take();
      if (entry.demand.rank === 0 && this.pageAsking()) {
        // Only background work is left, and a page is still asking.
        this.queue.unshift(entry);
        this.pumpWhenQuiet();
        return;
      }
      this.dispatch(agent, entry);
    }
  }

  pageAsking() {
    return Date.now() - this.pageAt < this.pageQuietMs;
  }

  pumpWhenQuiet() {
    if (this.quietTimer || this.stopping) return;
    this.quietTimer = setTimeout(() => { this.quietTimer = null; this.pump(); }, Math.max(1, this.pageAt + this.pageQuietMs - Date.now()));
  }

  dispatch(agent, entry) {
    const page = entry.demand.rank > 0;
    agent.request(entry.name, entry.args, { timeoutMs: entry.timeoutMs, urgent: page }).then((reply) => {
      if (page) this.pageAt = Date.now();
      if (reply.died && entry.demand.dropped) {
        entry.resolve({ ...WITHDRAWN });
      } else if (reply.died && !entry.retried && !this.stopping) {
        entry.retried = true;
        this.retries += 1;
        this.log.warn(`Agent died during ${entry.name}; trying it once more`);
        // First of its rank.
        this.queue.unshift(entry);
      } else {
        const { died, ...plain } = reply;
        entry.resolve(plain);
      }
      this.pump();
    });
  }

  // With every agent down, nobody can answer: waiting requests fail rather
  // than let pages hang (each agent keeps trying to start again).
  failIfNoneLeft() {
    if (this.agents.some((a) => a.ready)) return;
    for (const entry of this.queue.splice(0)) entry.resolve({ err: 'Agent is not running', transient: true });
  }

  stop(graceMs) {
    this.stopping = true;
    clearTimeout(this.quietTimer);
    this.quietTimer = null;
    for (const entry of this.queue.splice(0)) entry.resolve({ err: 'Server is stopping', transient: true });
    return Promise.all(this.agents.map((a) => a.stop(graceMs)));
  }
}

module.exports = { AgentPool, Demand, poolSize, usableCores, countCpuList, MAX_QUEUE };
