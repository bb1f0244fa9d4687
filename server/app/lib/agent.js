'use strict';
// One TroviaAgent child, spoken to line by line: one JSON request line out,
// one JSON reply line back, strictly one request at a time and in order.
// Each request has a time limit; an agent that overruns it is killed, and an
// agent that ends for any reason is started again for the requests queued
// behind. Every request settles with the agent's reply object, {res} or
// {err}; failures of the agent itself become {err} too, so callers handle
// one shape. Those carry `transient: true`: a time-out, an agent that
// ended or is not running, a reply that cannot be read, a stop say nothing
// about what the request asked for, and it may be asked again later.

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const { isNotFound, NOT_FOUND } = require('./protocol');

class Agent extends EventEmitter {
  constructor({ exe, log, timeoutMs = 30000, startTimeoutMs = 10000, env = undefined }) {
    super();
    this.env = env;
    this.exe = exe;
    this.log = log;
    this.timeoutMs = timeoutMs;
    this.startTimeoutMs = startTimeoutMs;
    this.queue = [];
    this.current = null;
    this.child = null;
    this.ready = false;
    this.stopping = false;
    this.generation = 0;
    this.restarts = 0;
    this.recentStarts = [];
    this.restartTimer = null;
  }

  get pid() { return this.child ? this.child.pid : 0; }

  // Ready, with nothing in hand or waiting.
  get idle() { return this.ready && !!this.child && !this.current && this.queue.length === 0; }

  // Starts the first agent; resolves once it has said "ready", rejects with
  // the reason when it cannot be started.
  start() {
    return new Promise((resolve, reject) => this.spawnAgent(resolve, reject));
  }

  spawnAgent(onReady, onFail) {
    this.ready = false;
    this.generation += 1;
    this.recentStarts.push(Date.now());
    this.recentStarts = this.recentStarts.filter((t) => Date.now() - t < 10000);
    let child;
    try {
      child = spawn(this.exe, [], { stdio: ['pipe', 'pipe', 'pipe'], env: this.env });
    } catch (e) {
      this.agentDown(`Cannot start agent ${this.exe}: ${e.message}`, onFail);
      return;
    }
    this.child = child;
    const generation = this.generation;
    let out = '';
    let err = '';
    const startTimer = setTimeout(() => {
      if (!this.ready && this.child === child) {
        this.log.error('Agent did not report ready in time');
        child.kill('SIGKILL');
      }
    }, this.startTimeoutMs);

    child.on('error', (e) => {
      clearTimeout(startTimer);
      if (this.child !== child) return;
      this.child = null;
      this.agentDown(`Cannot start agent ${this.exe}: ${e.message}`, onFail);
      onFail = null;
    });
    child.stdin.on('error', () => { /* the exit handler deals with a dead agent */ });
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      out += chunk;
      let nl;
      while ((nl = out.indexOf('\n')) >= 0) {
        const line = out.slice(0, nl);
        out = out.slice(nl + 1);
        if (this.child !== child) return;
        if (!this.ready) {
          if (line === 'ready') {
            clearTimeout(startTimer);
            this.ready = true;
            this.log.info(`Agent ready (pid ${child.pid}, start ${generation})`);
            if (generation > 1) this.emit('restart', generation);
            this.emit('ready');
            if (onReady) { onReady(); onReady = null; onFail = null; }
            this.pump();
          }
          continue;
        }
        this.onReply(line);
      }
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      err += chunk;
      let nl;
      while ((nl = err.indexOf('\n')) >= 0) {
        this.log.info(`Agent: ${err.slice(0, nl)}`);
        err = err.slice(nl + 1);
      }
    });
    child.on('exit', (code, signal) => {
      clearTimeout(startTimer);
      if (this.child !== child) return;
      this.child = null;
      this.ready = false;
      if (this.stopping) return;
      const how = signal ? `signal ${signal}` : `status ${code}`;
      this.log.warn(`Agent ended with ${how}`);
      if (onFail) {
        onFail(new Error(`Agent ${this.exe} ended before it was ready (${how})`));
        onFail = null;
        onReady = null;
      }
      this.finishCurrent({ err: 'Agent ended during the request', died: true, transient: true });
      this.scheduleRestart();
    });
  }

  agentDown(reason, onFail) {
    this.log.error(reason);
    if (onFail) { onFail(new Error(reason)); return; }
    this.emit('down');
    // Nobody can answer the waiting requests now; fail them rather than let
    // pages hang, and try again a little later.
    for (const entry of this.queue.splice(0)) entry.resolve({ err: 'Agent is not running', transient: true });
    this.scheduleRestart(5000);
  }

  scheduleRestart(delay) {
    if (this.stopping || this.restartTimer) return;
    // An agent that keeps dying at once is restarted ever more slowly.
    const wait = delay ?? (this.recentStarts.length > 3 ? 2000 : 50);
    this.restartTimer = setTimeout(() => {
      this.restartTimer = null;
      if (this.stopping) return;
      this.restarts += 1;
      this.log.info(`Restarting agent (restart ${this.restarts})`);
      this.spawnAgent(null, null);
    }, wait);
  }

  onReply(line) {
    if (!this.current) {
      this.log.warn('Agent replied with no request outstanding');
      return;
    }
    let reply;
    if (line === '') {
      reply = { err: 'Empty agent reply', transient: true };
    } else {
      try {
        reply = JSON.parse(line);
      } catch {
        reply = null;
      }
      if (reply === null || typeof reply !== 'object' || (!('res' in reply) && !('err' in reply))) {
        reply = { err: 'Invalid agent reply', transient: true };
      } else {
        // Only this side says what befell the agent.
        delete reply.transient;
        delete reply.died;
      }
    }
    this.finishCurrent(reply);
    this.pump();
    // Requests may be given to this agent from outside its own queue (a
    // pool): say when it can take the next.
    if (this.idle) this.emit('idle');
  }

  finishCurrent(reply) {
    const entry = this.current;
    if (!entry) return;
    this.current = null;
    clearTimeout(entry.timer);
    entry.resolve(reply);
  }

  pump() {
    if (!this.ready || this.current || this.queue.length === 0 || !this.child) return;
    const entry = this.queue.shift();
    this.current = entry;
    entry.timer = setTimeout(() => {
      if (this.current !== entry) return;
      this.log.warn(`Agent request ${entry.name} exceeded ${entry.timeoutMs} ms; killing the agent`);
      // The agent takes nothing more from now on: a request handed to it
      // before its exit is seen would only die with it.
      this.ready = false;
      this.finishCurrent({ err: 'Agent request timed out', transient: true });
      if (this.child) this.child.kill('SIGKILL');
    }, entry.timeoutMs);
    this.child.stdin.write(entry.line + '\n');
  }

  // Sends one request; resolves with {res: value} or {err: text}.
  request(name, args = undefined, { timeoutMs, urgent = false } = {}) {
    if (this.stopping) return Promise.resolve({ err: 'Server is stopping', transient: true });
    const body = args === undefined ? { name } : { name, args };
    return new Promise((resolve) => {
      const entry = { name, line: JSON.stringify(body), timeoutMs: timeoutMs ?? this.timeoutMs, resolve, urgent };
      // Urgent requests (a page waits for them) go ahead of background
      // work, in the order they came.
      const at = urgent ? this.queue.findIndex((e) => !e.urgent) : -1;
      if (at >= 0) this.queue.splice(at, 0, entry); else this.queue.push(entry);
      this.pump();
    });
  }

  // Ends the agent the polite way, by closing its input; kills it if it
  // has not gone within the grace time.
  stop(graceMs = 2000) {
    this.stopping = true;
    clearTimeout(this.restartTimer);
    for (const entry of this.queue.splice(0)) entry.resolve({ err: 'Server is stopping', transient: true });
    this.finishCurrent({ err: 'Server is stopping', transient: true });
    const child = this.child;
    if (!child) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(() => { child.kill('SIGKILL'); }, graceMs);
      child.once('exit', () => { clearTimeout(timer); resolve(); });
      child.stdin.end();
    });
  }
}

module.exports = { Agent, isNotFound, NOT_FOUND };
