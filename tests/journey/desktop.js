'use strict';
// A person's desktop for the journeys: the display and session bus of
// tests/isolate.sh, a real window manager (openbox), the bundle's Trovia
// started as from the application menu with a home folder of its own, its
// pages reached through the web engine's DevTools port on the loopback, and
// the keyboard and windows through xdotool and xprop.

const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const WebSocket = require('ws');
const S = require('../server/support');

const APP = path.join(S.BUNDLE, 'Contents', 'Executables', 'Trovia');
const SHOTS = process.env.TROVIA_SCREENSHOT_DIR || path.join(process.cwd(), 'screenshots');
// Homes and stand-ins go in the namespace's own scratch folder (tests/isolate.sh),
// which goes with it whatever becomes of a journey.
const SCRATCH = process.env.TROVIA_TEST_SCRATCH || os.tmpdir();

function scratchDir(prefix) {
  fs.mkdirSync(SCRATCH, { recursive: true });
  return fs.mkdtempSync(path.join(SCRATCH, prefix));
}

function run(cmd, args, { check = true } = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 60000 });
  if (check && r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.status} ${r.stderr}`);
  return r.stdout;
}

// Waits on a test that may throw while what it looks at is not there yet.
async function until(what, test, timeoutMs = 120000) {
  let last;
  return S.waitFor(what, async () => {
    try {
      return await test();
    } catch (e) {
      last = e;
      return undefined;
    }
  }, timeoutMs).catch((e) => {
    throw new Error(`${e.message}${last ? ` (last: ${last.message})` : ''}`);
  });
}

// openbox on the display, once it has said so on the root window.
async function startWindowManager() {
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  await until('the window manager', () => /window id # 0x/.test(run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])));
  return wm;
}

// A free port on the loopback for the web engine's DevTools.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A home folder as a new user has one, with the server's library set to
// `folders` (made in it).
// It is removed once the application and its server have ended (startApp).
function makeHome({ folders = ['Pictures'] } = {}) {
  const home = scratchDir('trovia-journey-');
  const made = folders.map((name) => {
    const dir = path.join(home, name);
    fs.mkdirSync(dir, { recursive: true });
    return dir;
  });
  fs.writeFileSync(path.join(made[0] || home, 'sunset.png'), S.makePng(320, 200, [220, 120, 40]));
  const serverData = path.join(home, 'data', 'Trovia', 'Server');
  fs.mkdirSync(serverData, { recursive: true });
  fs.writeFileSync(path.join(serverData, 'settings.json'), JSON.stringify({ folders: made }));
  return home;
}

function environment(home, port, extra = {}) {
  return {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    // The pages are driven through the engine's own DevTools, in the test only.
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    ...extra,
  };
}

class App {
  constructor(home, port, child, log) {
    this.home = home;
    this.port = port;
    this.child = child;
    this.logFile = log;
    this.ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  }

  log() {
    try {
      return fs.readFileSync(this.logFile, 'utf8').slice(-6000);
    } catch {
      return '';
    }
  }

  // Another start of Trovia, as the person makes it: hands over and ends.
  startAgain() {
    return spawnSync(APP, [], { env: environment(this.home, this.port), encoding: 'utf8', timeout: 120000 });
  }

  // The web engine's pages (main frames), through its DevTools port.
  async targets() {
    const res = await fetch(`http://127.0.0.1:${this.port}/json/list`);
    return (await res.json()).filter((p) => p.type === 'page');
  }

  // A page whose address passes `test`, once there is one.
  async page(what, test) {
    const target = await until(what, async () => (await this.targets()).find((p) => test(p.url)));
    return new Page(target);
  }

  // The visible top-level windows of the application, by name.
  windows(name = '.') {
    const r = spawnSync('xdotool', ['search', '--all', '--onlyvisible', '--pid', String(this.child.pid), '--name', name],
      { encoding: 'utf8' });
    return r.stdout.split('\n').filter(Boolean);
  }

  mainWindow() {
    return until('the main window on the display', () => this.windows('^Trovia')[0]);
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    await this.ended;
  }
}

// One page of the engine over its DevTools socket.
class Page {
  constructor(target) {
    this.target = target;
    this.nextId = 1;
  }

  connect() {
    if (this.socket) return this.opened;
    this.socket = new WebSocket(this.target.webSocketDebuggerUrl, { perMessageDeflate: false });
    this.waiting = new Map();
    this.socket.on('message', (data) => {
      const msg = JSON.parse(data);
      const w = this.waiting.get(msg.id);
      if (!w) return;
      this.waiting.delete(msg.id);
      if (msg.error) w.reject(new Error(msg.error.message));
      else w.resolve(msg.result);
    });
    this.socket.on('close', () => {
      for (const w of this.waiting.values()) w.reject(new Error('the page went away'));
      this.waiting.clear();
    });
    this.opened = new Promise((resolve, reject) => {
      this.socket.once('open', resolve);
      this.socket.once('error', reject);
    });
    return this.opened;
  }

  async send(method, params = {}) {
    await this.connect();
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  // The value of `expression` in the page (a promise is waited for).
  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.text} ${JSON.stringify(r.exceptionDetails.exception)}`);
    return r.result.value;
  }

  // Runs `expression` on the page's next turn and returns at once: a
  // bridge call that opens a panel holds the page until the panel closes.
  later(expression) {
    return this.eval(`setTimeout(() => { window.journeyDone = undefined; window.journeyDone = { value: (${expression}) }; }, 0), true`);
  }

  close() {
    if (this.socket) this.socket.close();
  }
}

// Started with `home`, which goes with the application unless `keepHome`
// (for a later start in the same home).
async function startApp(t, home, { extraEnv = {}, keepHome = false } = {}) {
  const port = await freePort();
  const logFile = path.join(home, 'app.log');
  const out = fs.openSync(logFile, 'a');
  const child = spawn(APP, [], { env: environment(home, port, extraEnv), stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const app = new App(home, port, child, logFile);
  t.after(async () => {
    await app.stop();
    if (keepHome) return;
    // A server still writing into the home would keep it from going whole.
    await until('the servers to end', () => serverPids().length === 0, 60000);
    fs.rmSync(home, { recursive: true, force: true });
  });
  // The engine holds the port: it says so once it listens.
  await until('the DevTools port of the application', () => {
    if (child.exitCode !== null) throw new Error(`the application ended: ${child.exitCode}\n${app.log()}`);
    return app.log().includes(`DevTools listening on ws://127.0.0.1:${port}/`);
  });
  return app;
}

// The X window's _NET_WM_STATE atoms and whether it is mapped and viewable.
function windowState(id) {
  const states = run('xprop', ['-id', id, '_NET_WM_STATE']);
  const mapped = /Map State:\s+IsViewable/.test(run('xwininfo', ['-id', id]));
  return { hidden: states.includes('_NET_WM_STATE_HIDDEN'), mapped, states };
}

function geometry(id) {
  const out = run('xdotool', ['getwindowgeometry', '--shell', id]);
  const v = Object.fromEntries(out.split('\n').filter(Boolean).map((l) => l.split('=')));
  return { x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}

function screenGeometry() {
  const [width, height] = run('xdotool', ['getdisplaygeometry']).trim().split(/\s+/).map(Number);
  return { width, height };
}

// Keys typed into the window `id`, after it has been given the focus.
function keys(id, ...sequence) {
  run('xdotool', ['windowactivate', '--sync', id], { check: false });
  run('xdotool', ['windowfocus', '--sync', id]);
  for (const k of sequence) run('xdotool', ['key', '--clearmodifiers', k]);
}

// A picture of the whole screen, for people to look at.
function screenshot(name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, `journey-${name}.png`);
  run('import', ['-window', 'root', file]);
  return file;
}

// The media server processes of this session that have not ended (an
// ended one stays listed until the namespace's first process reaps it).
function serverPids() {
  const r = spawnSync('pgrep', ['-x', 'TroviaServer'], { encoding: 'utf8' });
  return r.stdout.split('\n').filter(Boolean).map(Number).filter((pid) => {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
    } catch {
      return false;
    }
  });
}

module.exports = {
  APP, scratchDir, startWindowManager, makeHome, startApp, windowState, geometry, screenGeometry, keys, screenshot,
  serverPids, until, run,
};
