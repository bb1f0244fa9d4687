'use strict';
// The user's requests during a flood: BENCH_FLOODERS processes (4) of a
// second account each hold BENCH_CONNECTIONS (11,000) loopback
// connections that send an unfinished request head, growing by a byte a
// second, and open a new one as soon as one is closed. Meanwhile the user
// asks for the library BENCH_REQUESTS times (200), one after another, each
// on a new connection as a page's first request is (from BENCH_USER_ADDRESS
// where set, see below). Prints how many were
// answered within 2 s (the aim: at least 9 in 10), the slowest, the
// median, and the server's peak heap from its log.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const BUNDLE = process.env.TROVIA_BUNDLE;
const FLOODERS = Number(process.env.BENCH_FLOODERS || 4);
const CONNECTIONS = Number(process.env.BENCH_CONNECTIONS || 11000);
const REQUESTS = Number(process.env.BENCH_REQUESTS || 200);
// The user's source address (BENCH_USER_ADDRESS, say 127.0.0.2): a flood
// of more connections than there are local ports (28,232 by default) from
// 127.0.0.1 leaves no port for any other connection from 127.0.0.1 to the
// server's, whatever the server does (connect fails with EADDRNOTAVAIL).
const USER_ADDRESS = process.env.BENCH_USER_ADDRESS || undefined;
const SERVER = path.join(BUNDLE, 'Contents', 'Executables', 'TroviaServer');
const RUN_JS = path.join(BUNDLE, 'Contents', 'Resources', 'app', 'run.js');
const FLOOD = path.join(__dirname, '..', '..', 'tests', 'server', 'fixtures', 'flood.js');

const now = () => Number(process.hrtime.bigint() / 1000000n);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function get(port, key) {
  return new Promise((resolve) => {
    const started = now();
    const req = http.request({
      host: '127.0.0.1', port, path: '/api/library', agent: false, localAddress: USER_ADDRESS,
      headers: { Host: `127.0.0.1:${port}`, 'X-Trovia-Key': key },
    }, (res) => {
      res.resume();
      res.on('end', () => resolve({ ok: res.statusCode === 200, ms: now() - started }));
    });
    req.on('error', (e) => resolve({ ok: false, ms: now() - started, code: e.code || e.message }));
    req.setTimeout(10000, () => req.destroy());
    req.end();
  });
}

async function main() {
  const account = `trovia-bench-${process.pid}`;
  execFileSync('useradd', ['--system', '--no-create-home', '--shell', '/usr/sbin/nologin', account]);
  const uid = execFileSync('id', ['-u', account], { encoding: 'utf8' }).trim();
  const gid = execFileSync('id', ['-g', account], { encoding: 'utf8' }).trim();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-bench-'));
  const dataDir = path.join(home, 'data', 'Trovia', 'Server');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({ folders: [] }));
  const server = spawn(SERVER, ['-max-old-space-size=64', RUN_JS], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data') }, stdio: 'inherit',
  });
  const floods = [];
  try {
    const pidFile = path.join(dataDir, 'private', `TroviaServer.${server.pid}`);
    while (!fs.existsSync(pidFile)) await sleep(50);
    const port = Number(/httpPort=(\d+)/.exec(fs.readFileSync(pidFile, 'utf8'))[1]);
    const key = fs.readFileSync(path.join(dataDir, 'private', 'access-key'), 'utf8').trim();
    let held = 0;
    const helds = [];
    for (let i = 0; i < FLOODERS; i += 1) {
      const child = spawn('setpriv', [`--reuid=${uid}`, `--regid=${gid}`, '--clear-groups', 'sh', '-c',
        `ulimit -n ${CONNECTIONS + 100} 2>/dev/null; exec "$0" "$@"`, process.execPath, FLOOD, 'heads', String(port), String(CONNECTIONS)],
      { stdio: ['ignore', 'pipe', 'ignore'] });
      floods.push(child);
      helds.push(0);
      let rest = '';
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (d) => {
        rest += d;
        const lines = rest.split('\n');
        rest = lines.pop();
        for (const line of lines) { const m = /^held (\d+)/.exec(line); if (m) helds[i] = Number(m[1]); }
        held = helds.reduce((a, b) => a + b, 0);
      });
    }
    // The flood at full strength: its connections open for a few seconds.
    await sleep(5000);
    // What the kernel has open to the port: the flood's side of each
    // connection, accepted by the server or waiting in its backlog.
    const established = () => execFileSync('ss', ['-Htn', 'state', 'established', `( dport = :${port} )`], { encoding: 'utf8', maxBuffer: 64 << 20 })
      .split('\n').filter(Boolean).length;
    console.log(`Flood: ${FLOODERS} processes of another account; ${established()} connections open to the port ` +
      `(the flood counts ${held} of ${FLOODERS * CONNECTIONS} asked)`);
    const times = [];
    const failures = {};
    let answered = 0;
    for (let i = 0; i < REQUESTS; i += 1) {
      const r = await get(port, key);
      if (r.ok && r.ms <= 2000) answered += 1;
      times.push(r.ok ? r.ms : Infinity);
      if (!r.ok) failures[r.code || 'status'] = (failures[r.code || 'status'] || 0) + 1;
    }
    if (Object.keys(failures).length) console.log(`Failed: ${JSON.stringify(failures)}`);
    times.sort((a, b) => a - b);
    console.log(`The user's requests answered within 2 s: ${answered} of ${REQUESTS} (${Math.round((100 * answered) / REQUESTS)} %; aim: 90 %)`);
    console.log(`Median ${times[Math.floor(times.length / 2)]} ms, slowest ${times[times.length - 1]} ms; ${established()} connections open to the port at the end`);
    console.log(`Server ${server.exitCode === null ? 'running' : `ended (${server.exitCode ?? server.signalCode})`}`);
  } finally {
    for (const child of floods) child.kill('SIGKILL');
    server.kill('SIGTERM');
    await new Promise((r) => (server.exitCode !== null || server.signalCode !== null ? r() : server.on('exit', r)));
    const log = fs.readFileSync(path.join(dataDir, 'TroviaServer.log'), 'utf8');
    for (const line of log.split('\n')) if (/Descriptor limit|Connections without the key|No descriptor/.test(line)) console.log(`Log: ${line.slice(0, 300)}`);
    const left = () => { try { return execFileSync('ps', ['-u', uid, '-o', 'pid='], { encoding: 'utf8' }).trim() !== ''; } catch { return false; } };
    for (let i = 0; i < 100 && left(); i += 1) await sleep(100);
    execFileSync('userdel', [account]);
    fs.rmSync(home, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exitCode = 1; });
