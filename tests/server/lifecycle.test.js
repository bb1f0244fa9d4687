'use strict';
// Start, announce and stop: the pid file, the ready notification on the
// session bus, SIGTERM, and servers that cannot run.

const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const S = require('./support');

// Watches the session bus for distributed notifications.
async function watchNotifications(t) {
  const mon = spawn('dbus-monitor', ['--session',
    "type='signal',path='/com/trovia/DistributedNotifications'," +
    "interface='com.trovia.DistributedNotifications',member='Notification'"],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => mon.kill());
  let out = '';
  mon.stdout.setEncoding('utf8');
  mon.stdout.on('data', (d) => { out += d; });
  // dbus-monitor prints its own NameAcquired signal once it listens.
  await S.waitFor('dbus-monitor', () => out.length > 0);
  return {
    names: () => [...out.matchAll(/member=Notification\n\s+string "([^"]*)"/g)].map((m) => m[1]),
  };
}

test('pid file, ready notification, log and SIGTERM', async (t) => {
  const bus = await watchNotifications(t);
  // Read the pid file as fast as possible while the server starts: it must
  // never be seen half written.
  const seen = [];
  let watching = true;
  let pidFile;
  const pending = S.startServer(t, { onSpawn: (child) => { pidFile = path.join(S.PID_DIR, `TroviaServer.${child.pid}`); } });
  const early = (async () => {
    while (watching) {
      try { seen.push(fs.readFileSync(pidFile, 'utf8')); } catch { /* not there yet */ }
      await new Promise((r) => setImmediate(r));
    }
  })();
  const server = await pending;
  await S.waitFor('com.trovia.ready', () => bus.names().includes('com.trovia.ready'));
  watching = false;
  await early;
  assert.ok(seen.length > 0);
  for (const text of seen) assert.match(text, /^httpPort=\d+\nlogFile=.+\nuserName=.+\n$/);

  assert.strictEqual(server.pidFile, `/var/tmp/Trovia/TroviaServer.${server.child.pid}`);
  assert.deepStrictEqual(Object.keys(server.ini), ['httpPort', 'logFile', 'userName']);
  assert.ok(server.port >= 1 && server.port <= 65535);
  assert.strictEqual(server.ini.logFile, server.logFile);
  assert.strictEqual(server.ini.userName, os.userInfo().username);
  const leftovers = fs.readdirSync(S.PID_DIR).filter((n) => n.includes(`.${server.child.pid}.`));
  assert.deepStrictEqual(leftovers, [], 'no temporary pid files are left');

  // Serving on the port the pid file names, on 127.0.0.1 only.
  const page = await S.request(server.port, '/face/index.html');
  assert.strictEqual(page.status, 200);
  const local = await new Promise((resolve) => {
    const addrs = Object.values(os.networkInterfaces()).flat().filter((a) => a.family === 'IPv4' && !a.internal);
    if (!addrs.length) { resolve(null); return; }
    const sock = net.connect({ host: addrs[0].address, port: server.port });
    sock.on('connect', () => { sock.destroy(); resolve('connected'); });
    sock.on('error', (e) => resolve(e.code));
  });
  assert.notStrictEqual(local, 'connected', 'the server must not be reachable from other addresses');

  const { code, signal } = await server.stop();
  assert.strictEqual(signal, null);
  assert.strictEqual(code, 0);
  assert.strictEqual(fs.existsSync(server.pidFile), false);
  assert.strictEqual(server.stderr, '');

  const lines = fs.readFileSync(server.logFile, 'utf8').trim().split('\n');
  for (const line of lines) assert.match(line, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}[+-]\d{4} \[\d+\] (INFO|WARN|ERROR) /);
  const text = lines.join('\n');
  const events = ['Listening on', 'Pid file', 'Posted com.trovia.ready', 'Stopping (SIGTERM)', 'Agents stopped',
    'Listener closed', 'Stopped'];
  const at = events.map((event) => text.indexOf(event));
  events.forEach((event, i) => assert.ok(at[i] >= 0, `log has "${event}"`));
  assert.deepStrictEqual([...at].sort((a, b) => a - b), at, 'in this order');
});

// What listening on the port gives on each loopback address.
function tryListen(port) {
  return Promise.all(['127.0.0.1', '::1'].map((host) => new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', (e) => resolve(e.code));
    probe.listen({ port, host, exclusive: true, ipv6Only: true }, () => probe.close(() => resolve('listening')));
  })));
}

test('a stopping server removes its pid files first and keeps its port until its agents are done', async (t) => {
  // Agents that linger after their input closes, until the test lets them go.
  const work = S.tempDir(t);
  const gate = path.join(work, 'gate');
  const agent = path.join(work, 'agent.sh');
  fs.writeFileSync(agent, `#!/bin/sh\n"${S.AGENT}" "$@"\nwhile [ ! -e "${gate}" ]; do sleep 0.02; done\n`, { mode: 0o755 });
  const server = await S.startServer(t, { env: { TROVIA_AGENT: agent } });

  server.child.kill('SIGTERM');
  await S.waitFor('the pid files to go', () => !fs.existsSync(server.privatePidFile) && !fs.existsSync(server.pidFile));
  // The port is still this server's: nobody else can listen on it (on
  // either loopback address), and
  // what reaches it is answered 503 with nothing done.
  assert.deepStrictEqual(await tryListen(server.port), ['EADDRINUSE', 'EADDRINUSE']);
  const late = await S.request(server.port, '/api/library');
  assert.deepStrictEqual([late.status, late.body.length], [503, 0]);
  assert.ok(!fs.readFileSync(server.logFile, 'utf8').includes('Listener closed'));

  fs.writeFileSync(gate, '');
  assert.strictEqual((await server.exited).code, 0);
  assert.deepStrictEqual(await tryListen(server.port), ['listening', 'listening']);
  const log = fs.readFileSync(server.logFile, 'utf8');
  assert.ok(log.indexOf('Agents stopped') < log.indexOf('Listener closed'));
});

test('a stop that comes while the server announces itself is a plain stop', async (t) => {
  // Agents whose broadcast request is held: the ready notification stays
  // on its way until the stop ends the agents.
  const work = S.tempDir(t);
  const held = path.join(work, 'held');
  const agent = path.join(work, 'agent.py');
  fs.writeFileSync(agent, `#!/usr/bin/python3
import subprocess, sys
agent = subprocess.Popen([${JSON.stringify(S.AGENT)}] + sys.argv[1:], stdin=subprocess.PIPE)
while line := sys.stdin.buffer.readline():
    if b'"broadcast"' in line:
        open(${JSON.stringify(held)}, 'w').close()
        while sys.stdin.buffer.readline():
            pass
        break
    agent.stdin.write(line)
    agent.stdin.flush()
agent.stdin.close()
agent.wait()
`, { mode: 0o755 });
  const server = await S.startServer(t, { env: { TROVIA_AGENT: agent } });
  await S.waitFor('the ready notification to be on its way', () => fs.existsSync(held));
  assert.strictEqual((await server.stop()).code, 0);
  assert.strictEqual(server.stderr, '');
  const log = fs.readFileSync(server.logFile, 'utf8');
  assert.doesNotMatch(log, / ERROR /);
  assert.match(log, /Stopping \(SIGTERM\)/);
});

test('a server that cannot run says why on standard error and ends non-zero', async (t) => {
  const blocker = net.createServer().listen(0, '127.0.0.1');
  await new Promise((r) => blocker.once('listening', r));
  t.after(() => blocker.close());
  const cases = [
    { env: { TROVIA_HTTP_PORT: String(blocker.address().port) }, reason: /Cannot listen on 127\.0\.0\.1:\d+: EADDRINUSE/ },
    { env: { TROVIA_AGENT: '/nonexistent/TroviaAgent' }, reason: /Cannot start agent \/nonexistent\/TroviaAgent/ },
    { env: { TROVIA_HTTP_PORT: '70000' }, reason: /Invalid HTTP port: 70000/ },
  ];
  for (const c of cases) {
    const server = await S.startServer(t, { env: c.env, expectFail: true });
    const { code } = await server.exited;
    assert.notStrictEqual(code, 0);
    assert.match(server.stderr, c.reason);
    assert.strictEqual(fs.existsSync(server.pidFile), false);
  }
});

test('first start writes default settings; a broken settings file stops the server untouched', async (t) => {
  const first = await S.startServer(t, { settings: null });
  const settingsFile = path.join(first.dataDir, 'settings.json');
  const defaults = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  // An empty library that waits for the person's choice.
  assert.deepStrictEqual(defaults.folders, []);
  assert.strictEqual(defaults.foldersChosen, false);
  assert.strictEqual((await first.stop()).code, 0);

  fs.writeFileSync(settingsFile, '{"folders": [');
  const broken = await S.startServer(t, { settings: null, home: first.home, expectFail: true });
  assert.notStrictEqual((await broken.exited).code, 0);
  assert.match(broken.stderr, /is not valid JSON/);
  assert.strictEqual(fs.readFileSync(settingsFile, 'utf8'), '{"folders": [');
});

test('the log is rotated by size while the server runs', async (t) => {
  const server = await S.startServer(t, { env: { TROVIA_LOG_MAX_BYTES: '4000' } });
  for (let i = 0; i < 60; i += 1) assert.strictEqual((await S.request(server.port, `/api/progress?n=${i}`)).status, 200);
  // The line of a request is written once its answer has gone.
  // The lines are written in the background: the older file comes once
  // the log has passed its bound.
  const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');
  const both = () => read(`${server.logFile}.1`) + read(server.logFile);
  await S.waitFor('the last request in the log', () => both().includes('n=59 '));
  const older = fs.readFileSync(`${server.logFile}.1`, 'utf8');
  const now = fs.readFileSync(server.logFile, 'utf8');
  assert.ok(now.length <= 4000, `log holds ${now.length} bytes`);
  assert.ok(older.length > 4000 - 200 && older.length <= 4200, `older log holds ${older.length} bytes`);
  // No line is lost or split by the change of file.
  const lines = (older + now).trim().split('\n');
  const seen = lines.map((l) => / GET \/api\/progress\?n=(\d+) 200 /.exec(l)).filter(Boolean).map((m) => Number(m[1]));
  assert.ok(seen.length > 0);
  assert.deepStrictEqual(seen, Array.from(seen, (_, i) => 60 - seen.length + i));
  for (const line of now.trim().split('\n')) assert.match(line, /^\d{4}-\d\d-\d\d /);
});

test('at start the server removes the temporary files its killed runs left, and nothing else', async (t) => {
  const home = S.tempDir(t, 'trovia-home-');
  const dataDir = path.join(home, 'data', 'Trovia', 'Server');
  const privateDir = path.join(dataDir, 'private');
  const thumbs = path.join(dataDir, 'thumbs');
  fs.mkdirSync(path.join(thumbs, 'ab'), { recursive: true });
  fs.mkdirSync(privateDir, { mode: 0o700 });
  // A process that has ended, and one that runs (this one).
  const dead = await new Promise((resolve) => { const c = spawn('true'); c.on('exit', () => resolve(c.pid)); });
  const live = process.pid;
  const other = S.addAccount(t, 'temps');
  const outside = path.join(home, 'outside.txt');
  fs.writeFileSync(outside, 'keep');
  const plant = (dir, name, how = 'file') => {
    const file = path.join(dir, name);
    if (how === 'link') fs.symlinkSync(outside, file);
    else if (how === 'folder') fs.mkdirSync(file);
    else fs.writeFileSync(file, 'partial');
    if (how === 'foreign') fs.chownSync(file, other.uid, other.gid);
    return file;
  };
  const hex = 'a1b2c3d4e5f6';
  const stale = [
    plant(dataDir, `.settings.json.${dead}.${hex}`),
    plant(privateDir, `.access-key.${dead}.${hex}`),
    plant(privateDir, `.TroviaServer.${dead}.${hex}`),
    plant(thumbs, `.failed.json.${dead}.${hex}`),
    plant(thumbs, `failed.json.${dead}.tmp`),
    plant(path.join(thumbs, 'ab'), `.ab12.jpg.${dead}.${hex}`),
    plant(path.join(thumbs, 'ab'), `ab34.jpg.${dead}.1a2b3c4d.tmp`),
    plant(S.PID_DIR, `.TroviaServer.${dead}.${hex}`),
  ];
  const kept = [
    plant(dataDir, `.settings.json.${live}.${hex}`),
    plant(dataDir, `.settings.json.${dead}.${hex.replace('a', 'b')}`, 'link'),
    plant(dataDir, `.log.${dead}.${hex}`, 'folder'),
    plant(dataDir, `.prefs.${dead}.${hex}`, 'foreign'),
    plant(path.join(thumbs, 'ab'), `.ab56.jpg.${live}.${hex}`),
    plant(path.join(thumbs, 'ab'), `.ab78.jpg.${dead}.${hex}`, 'link'),
    plant(dataDir, `settings.json.${dead}.${hex}`),
  ];
  t.after(() => { for (const f of [...stale, ...kept]) fs.rmSync(f, { recursive: true, force: true }); });

  const server = await S.startServer(t, { home });
  await S.waitFor('the cache sweep', () => /Removed 2 stale temporary files from the thumbnail cache/.test(fs.readFileSync(server.logFile, 'utf8')));
  for (const file of stale) assert.strictEqual(fs.existsSync(file), false, file);
  for (const file of kept) assert.ok(fs.lstatSync(file), file);
  assert.strictEqual(fs.readFileSync(outside, 'utf8'), 'keep');
});

test('a server that died leaves nothing the next start or another account could use', async (t) => {
  const other = S.addAccount(t, 'planter');
  const home = S.tempDir(t, 'trovia-home-');
  const dead = await S.startServer(t, { home });
  dead.child.kill('SIGKILL');
  await dead.exited;
  assert.ok(fs.existsSync(dead.pidFile) && fs.existsSync(dead.privatePidFile) && fs.existsSync(dead.keyFile), 'a kill leaves them');
  // Another account's file under the name of a pid that has ended too.
  const planted = path.join(S.PID_DIR, 'TroviaServer.1999999');
  fs.writeFileSync(planted, 'httpPort=1\n');
  fs.chownSync(planted, other.uid, other.gid);
  t.after(() => fs.rmSync(planted, { force: true }));
  const next = await S.startServer(t, { home, settings: null });
  assert.ok(!fs.existsSync(dead.pidFile), 'the dead server\'s shared pid file is gone');
  assert.ok(!fs.existsSync(dead.privatePidFile), 'and its private one');
  assert.ok(fs.existsSync(planted), 'another account\'s file is left alone');
  assert.notStrictEqual(next.key, dead.key);
  const old = await S.request(next.port, '/api/library', { auth: false, headers: { 'X-Trovia-Key': dead.key } });
  assert.strictEqual(old.status, 401, 'the dead server\'s key is good for nothing');
  assert.match(fs.readFileSync(next.logFile, 'utf8'), new RegExp(`Removed pid files of servers that ended without stopping: TroviaServer\\.${dead.child.pid}`));
});
