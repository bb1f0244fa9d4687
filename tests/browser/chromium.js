'use strict';
// Drives Debian's chromium, headless, through its DevTools protocol on a
// pipe (no network port, no package beyond Node's own library).
//
//   const browser = await Chromium.launch();
//   const page = await browser.newPage();
//   await page.navigate(url); await page.evaluate('document.title');
//   await browser.close();

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const CHROMIUM = process.env.TROVIA_CHROMIUM || '/usr/bin/chromium';

class Chromium {
  static async launch({ args = [] } = {}) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-chromium-'));
    const flags = ['--headless=new', '--remote-debugging-pipe', `--user-data-dir=${profile}`, '--no-first-run',
      '--no-default-browser-check', '--disable-gpu', '--disable-dev-shm-usage', '--disable-extensions',
      '--disable-background-networking', '--disable-sync', '--disable-component-update', '--password-store=basic',
      ...(process.getuid() === 0 ? ['--no-sandbox'] : []), ...args, 'about:blank'];
    // Kept off the test's session bus: no accessibility services started there.
    const env = { ...process.env, NO_AT_BRIDGE: '1', DBUS_SESSION_BUS_ADDRESS: 'disabled:' };
    const child = spawn(CHROMIUM, flags, { env, stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    const browser = new Chromium(child, profile);
    await browser.call('Target.setDiscoverTargets', { discover: true });
    return browser;
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Map();
    this.stderr = '';
    this.exited = new Promise((resolve) => child.on('exit', resolve));
    child.stderr.on('data', (d) => { this.stderr = (this.stderr + d).slice(-4000); });
    let buffer = Buffer.alloc(0);
    child.stdio[4].on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (let end = buffer.indexOf(0); end >= 0; end = buffer.indexOf(0)) {
        const message = JSON.parse(buffer.subarray(0, end).toString('utf8'));
        buffer = buffer.subarray(end + 1);
        if (message.method) {
          for (const fn of this.listeners.get(message.method) || []) fn(message.params, message.sessionId);
          continue;
        }
        const waiting = this.pending.get(message.id);
        if (!waiting) continue;
        this.pending.delete(message.id);
        if (message.error) waiting.reject(new Error(`${waiting.method}: ${message.error.message}`));
        else waiting.resolve(message.result);
      }
    });
    this.exited.then(() => {
      for (const w of this.pending.values()) w.reject(new Error(`chromium ended: ${this.stderr}`));
      this.pending.clear();
    });
  }

  call(method, params = {}, sessionId) {
    const id = this.nextId++;
    const message = JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) });
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.child.stdio[3].write(`${message}\0`);
    });
  }

  // Calls fn(params, sessionId) on each protocol event named `method`.
  on(method, fn) {
    if (!this.listeners.has(method)) this.listeners.set(method, []);
    this.listeners.get(method).push(fn);
  }

  async newPage() {
    const { targetId } = await this.call('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.call('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, sessionId);
    await page.call('Network.enable');
    return page;
  }

  async close() {
    try { await Promise.race([this.call('Browser.close'), this.exited]); } catch { /* already gone */ }
    await this.exited;
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

// Waits until `page` (anything with evaluate) shows `url` (a full URL or a
// test on it), loaded.
async function waitForUrl(page, test, timeoutMs = 30000) {
  const ok = typeof test === 'function' ? test : (href) => href === test;
  const end = Date.now() + timeoutMs;
  let last = '';
  for (;;) {
    try {
      last = await page.evaluate('location.href + " " + document.readyState');
      const [href, state] = last.split(' ');
      if (ok(href) && state === 'complete') return href;
    } catch { /* between documents */ }
    if (Date.now() > end) throw new Error(`Timed out waiting for the page; it shows ${last}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

class Page {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
  }

  call(method, params) { return this.browser.call(method, params, this.sessionId); }

  navigate(url) { return this.call('Page.navigate', { url }); }

  // The value of a script expression (promises are awaited).
  async evaluate(expression) {
    const { result, exceptionDetails } = await this.call('Runtime.evaluate',
      { expression, awaitPromise: true, returnByValue: true });
    if (exceptionDetails) throw new Error(`${expression}: ${exceptionDetails.text}`);
    return result.value;
  }

  waitForUrl(test, timeoutMs) { return waitForUrl(this, test, timeoutMs); }

  async cookies(urls) {
    return (await this.call('Network.getCookies', urls ? { urls } : {})).cookies;
  }
}

module.exports = { Chromium, waitForUrl };
