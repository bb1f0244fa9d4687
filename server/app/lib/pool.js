'use strict';
// A pool of TroviaAgent children, so that thumbnails are made on every core.
//
// Requests wait in one queue, page requests (urgent) ahead of background
// work, and go to whichever agent is free, one at a time per agent. An
// agent that dies or overruns is replaced by its own restart; the others
// go on with their requests. A request whose agent died under it is tried
// once more on a live agent. The queue is bounded: beyond its limit a
// request is answered at once with { err, busy: true }.
// The first agent also owns power management (see power.js), so that
// pm_deny and pm_allow always reach the same process.

const os = require('node:os');
const { EventEmitter } = require('node:events');
const { Agent } = require('./agent');

const MIN_AGENTS = 2;
const MAX_AGENTS = 8;
const MAX_QUEUE = 512;

// The number of agents for this machine: its cores, from 2 to 8; a
// setting may ask for fewer.
function poolSize(wanted) {
  const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  const size = Math.min(MAX_AGENTS, Math.max(MIN_AGENTS, cores));
  return Number.isInteger(wanted) && wanted >= 1 ? Math.min(size, wanted) : size;
}

class AgentPool extends EventEmitter {
  constructor({ exe, log, size, timeoutMs, maxQueue = MAX_QUEUE }) {
    super();
    this.exe = exe;
    this.log = log;
    this.maxQueue = maxQueue;
    this.queue = [];
    this.stopping = false;
    this.retries = 0;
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

  // Resolves once every agent is ready; rejects with the first reason one
  // of them cannot start.
  start() {
    return Promise.all(this.agents.map((a) => a.start()));
  }

  // Sends one request; resolves with {res: value} or {err: text}.
  request(name, args = undefined, { timeoutMs, urgent = false } = {}) {
    if (this.stopping) return Promise.resolve({ err: 'Server is stopping', transient: true });
    if (this.queue.length >= this.maxQueue) {
      return Promise.resolve({ err: 'Too many requests waiting for the agents', busy: true, transient: true });
    }
    return new Promise((resolve) => {
      this.enqueue({ name, args, timeoutMs, urgent, resolve, retried: false });
      this.pump();
    });
  }

  // Urgent entries go after the urgent ones already waiting, ahead of all
  // background work; a retried entry goes first of its kind.
  enqueue(entry, first = false) {
    let at;
    if (first) at = entry.urgent ? 0 : this.queue.findIndex((e) => !e.urgent);
    else at = entry.urgent ? this.queue.findIndex((e) => !e.urgent) : -1;
    if (at >= 0) this.queue.splice(at, 0, entry); else this.queue.push(entry);
  }

  pump() {
    for (const agent of this.agents) {
      if (this.queue.length === 0) return;
      if (agent.idle) this.dispatch(agent, this.queue.shift());
    }
  }

  dispatch(agent, entry) {
    agent.request(entry.name, entry.args, { timeoutMs: entry.timeoutMs, urgent: entry.urgent }).then((reply) => {
      if (reply.died && !entry.retried && !this.stopping) {
        entry.retried = true;
        this.retries += 1;
        this.log.warn(`Agent died during ${entry.name}; trying it once more`);
        this.enqueue(entry, true);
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
    for (const entry of this.queue.splice(0)) entry.resolve({ err: 'Server is stopping', transient: true });
    return Promise.all(this.agents.map((a) => a.stop(graceMs)));
  }
}

module.exports = { AgentPool, poolSize, MAX_QUEUE };
