'use strict';
// Time to first thumbnails for a folder of 1,000 photos (BENCH_COUNT).
//
// The server is started from the bundle with a fresh data folder (empty
// thumbnail cache); a page's work is imitated: list the folder, then fetch
// the first screenful of thumbnails over six connections, as a browser does.
// The peer is the floor: the agent alone, asked for minfo and scale of the
// same files one after another with nothing in between.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const BUNDLE = process.env.TROVIA_BUNDLE;
const COUNT = Number(process.env.BENCH_COUNT || 1000);
const SCREEN = 24;
const SERVER = path.join(BUNDLE, 'Contents', 'Executables', 'TroviaServer');
const AGENT = path.join(BUNDLE, 'Contents', 'Executables', 'TroviaAgent');
const RUN_JS = path.join(BUNDLE, 'Contents', 'Resources', 'app', 'run.js');

const now = () => Number(process.hrtime.bigint() / 1000n) / 1000; // ms

function makePhotos(dir) {
  const first = path.join(dir, 'IMG_0000.jpg');
  // A photo-sized JPEG with real detail, copied under many names.
  execFileSync('convert', ['-size', '3000x2000', 'plasma:fractal', '-quality', '90', first]);
  for (let i = 1; i < COUNT; i += 1) fs.copyFileSync(first, path.join(dir, `IMG_${String(i).padStart(4, '0')}.jpg`));
}

function get(port, url, agent) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: url, agent, headers: { Host: `127.0.0.1:${port}` } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

async function benchServer(lib, home) {
  const dataDir = path.join(home, 'data', 'Trovia', 'Server');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({ folders: [lib] }));
  const child = spawn(SERVER, ['-max-old-space-size=64', RUN_JS], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data') }, stdio: 'ignore',
  });
  const pidFile = `/var/tmp/Trovia/TroviaServer.${child.pid}`;
  while (!fs.existsSync(pidFile)) await new Promise((r) => setTimeout(r, 20));
  const port = Number(/httpPort=(\d+)/.exec(fs.readFileSync(pidFile, 'utf8'))[1]);
  const q = encodeURIComponent;
  const keep = new http.Agent({ keepAlive: true, maxSockets: 6 });

  const t0 = now();
  const list = JSON.parse((await get(port, `/api/list?path=${q(lib)}&offset=0&limit=200`, keep)).body);
  const tList = now() - t0;
  let tFirst = null;
  const screen = list.entries.slice(0, SCREEN);
  const results = await Promise.all(screen.map(async (e) => {
    const r = await get(port, `/api/thumb?path=${q(e.path)}`, keep);
    if (tFirst === null && r.type === 'image/jpeg') tFirst = now() - t0;
    return r;
  }));
  const tScreen = now() - t0;
  const jpegs = results.filter((r) => r.type === 'image/jpeg').length;
  let p;
  for (;;) {
    p = JSON.parse((await get(port, '/api/progress', keep)).body);
    if (!p.running) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const tAll = now() - t0;
  keep.destroy();
  child.kill('SIGTERM');
  await new Promise((r) => child.on('exit', r));
  return { tList, tFirst, tScreen, tAll, jpegs, made: p.made, failed: p.failed };
}

async function benchAgent(lib, out) {
  const agent = spawn(AGENT, [], { stdio: ['pipe', 'pipe', 'ignore'] });
  const lines = readline.createInterface({ input: agent.stdout });
  const it = lines[Symbol.asyncIterator]();
  await it.next(); // ready
  const ask = async (name, args) => {
    agent.stdin.write(`${JSON.stringify({ name, args })}\n`);
    return JSON.parse((await it.next()).value);
  };
  const files = fs.readdirSync(lib).sort();
  const t0 = now();
  let tFirst = null;
  let tScreen = null;
  for (let i = 0; i < files.length; i += 1) {
    const fpath = path.join(lib, files[i]);
    const m = (await ask('minfo', { fpath })).res;
    await ask('scale', {
      spath: fpath, tpath: path.join(out, `${i}.jpg`), ftype: m.ftype, mtype: m.mtype, index: -1,
      width: 256, height: 256, bcolor: 0xffffff, orn: m.orn || 1,
    });
    if (i === 0) tFirst = now() - t0;
    if (i === SCREEN - 1) tScreen = now() - t0;
  }
  const tAll = now() - t0;
  agent.stdin.end();
  return { tFirst, tScreen, tAll };
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-bench-'));
  try {
    const lib = path.join(work, 'photos');
    fs.mkdirSync(lib);
    makePhotos(lib);
    const s = await benchServer(lib, path.join(work, 'home'));
    const out = path.join(work, 'agent-out');
    fs.mkdirSync(out);
    const a = await benchAgent(lib, out);
    const f = (ms) => (ms === null ? 'n/a' : `${ms.toFixed(0)} ms`);
    const r = (x, y) => (x && y ? (x / y).toFixed(2) : 'n/a');
    console.log(`${COUNT} photos of 3000x2000, thumbnails of 256 px, empty cache`);
    console.log(`server: listing ${f(s.tList)}, first thumbnail ${f(s.tFirst)}, first ${SCREEN} ${f(s.tScreen)} ` +
      `(${s.jpegs} JPEG), all ${f(s.tAll)} (${s.made} made, ${s.failed} without)`);
    console.log(`agent alone: first ${f(a.tFirst)}, first ${SCREEN} ${f(a.tScreen)}, all ${f(a.tAll)}`);
    console.log(`ratio server/agent: first ${r(s.tFirst, a.tFirst)}, first ${SCREEN} ${r(s.tScreen, a.tScreen)}, all ${r(s.tAll, a.tAll)}`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
