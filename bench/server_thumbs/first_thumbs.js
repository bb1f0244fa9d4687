'use strict';
// Thumbnails for a folder of 1,000 photos (BENCH_COUNT) of 3000x2000: the
// server with one agent against the server with its pool of agents, both
// from the same run and the same folder, each with a fresh data folder
// (empty thumbnail cache). A page's work is imitated: list the folder,
// fetch the first screenful of thumbnails over six connections as a
// browser does, then wait for the background run to fill the rest. Peak
// memory is the proportional set size of the server and its agents
// together, sampled while they work. While the run fills the first
// thumbnails, a late file is asked for, and a scroll is imitated: six
// requests far down the folder left unanswered, then the screenful where
// the scroll stopped. The floor is the agent alone, asked for minfo and
// scale of the same files one after another.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { startAgent, makeThumbnail } = require('../support/agent_client');
const { startServer } = require('../support/server');

const BUNDLE = process.env.TROVIA_BUNDLE;
const COUNT = Number(process.env.BENCH_COUNT || 1000);
const SCREEN = 24;
const AGENT = path.join(BUNDLE, 'Contents', 'Executables', 'TroviaAgent');

const now = () => Number(process.hrtime.bigint() / 1000n) / 1000; // ms

function makePhotos(dir) {
  const first = path.join(dir, 'IMG_0000.jpg');
  // A photo-sized JPEG with real detail, copied under many names.
  execFileSync('convert', ['-size', '3000x2000', 'plasma:fractal', '-quality', '90', first]);
  for (let i = 1; i < COUNT; i += 1) fs.copyFileSync(first, path.join(dir, `IMG_${String(i).padStart(4, '0')}.jpg`));
}

function get(port, url, agent, key, method = 'GET', left = null) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, path: url, agent, method,
      headers: { Host: `127.0.0.1:${port}`, 'X-Trovia-Key': key, 'Content-Type': 'application/json' },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(chunks) }));
    });
    req.on('error', left ? () => resolve(null) : reject);
    if (left) left.then(() => req.destroy());
    req.end();
  });
}

// Proportional set size in KB of a process and all its descendants.
function treePss(pid) {
  let kb = 0;
  try {
    const m = /^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    if (m) kb += Number(m[1]);
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      const kids = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
      for (const kid of kids ? kids.split(/\s+/) : []) kb += treePss(Number(kid));
    }
  } catch { /* ended meanwhile */ }
  return kb;
}

async function benchServer(lib, home, agents) {
  const { child, port, key, dataDir } = await startServer(BUNDLE, home, { folders: [lib], agents });
  const q = encodeURIComponent;
  const keep = new http.Agent({ keepAlive: true, maxSockets: 6 });
  let peakKb = treePss(child.pid);
  const sampler = setInterval(() => { peakKb = Math.max(peakKb, treePss(child.pid)); }, 100);

  const t0 = now();
  const list = JSON.parse((await get(port, `/api/list?path=${q(lib)}&offset=0&limit=200`, keep, key)).body);
  const tList = now() - t0;
  let tFirst = null;
  const screen = list.entries.slice(0, SCREEN);
  const results = await Promise.all(screen.map(async (e) => {
    const r = await get(port, `/api/thumb?path=${q(e.path)}`, keep, key);
    if (tFirst === null && r.type === 'image/jpeg') tFirst = now() - t0;
    return r;
  }));
  const tScreen = now() - t0;
  const jpegs = results.filter((r) => r.type === 'image/jpeg').length;
  const entriesAt = async (offset, limit) => JSON.parse((await get(port,
    `/api/list?path=${q(lib)}&offset=${offset}&limit=${limit}`, keep, key)).body).entries;
  const [lateEntry] = await entriesAt(COUNT - 1, 1);
  let t = now();
  await get(port, `/api/thumb?path=${q(lateEntry.path)}`, keep, key);
  const tLate = now() - t;
  const far = await entriesAt(Math.floor(COUNT / 2), SCREEN + 6);
  const gone = new http.Agent({ maxSockets: 6 });
  const leave = new Promise((r) => setTimeout(r, 30));
  const left = far.slice(0, 6).map((e) => get(port, `/api/thumb?path=${q(e.path)}`, gone, key, 'GET', leave));
  await leave;
  t = now();
  await Promise.all(far.slice(6).map((e) => get(port, `/api/thumb?path=${q(e.path)}`, keep, key)));
  const tScroll = now() - t;
  await Promise.all(left);
  gone.destroy();
  let p;
  for (;;) {
    p = JSON.parse((await get(port, '/api/progress', keep, key)).body);
    if (!p.running) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const tAll = now() - t0;
  clearInterval(sampler);
  const about = JSON.parse((await get(port, '/api/about', keep, key)).body);
  keep.destroy();
  child.kill('SIGTERM');
  await new Promise((r) => child.on('exit', r));
  const cached = fs.readdirSync(path.join(dataDir, 'thumbs'), { recursive: true }).filter((f) => f.endsWith('.jpg')).length;
  return {
    agents: about.agent.pids.length, tList, tFirst, tScreen, tAll, jpegs, made: about.thumbnails.made,
    failed: p.failed, cached, peakMb: peakKb / 1024, tLate, tScroll,
  };
}

async function benchAgent(lib, out) {
  const { ask, close } = await startAgent(AGENT);
  const files = fs.readdirSync(lib).sort();
  const t0 = now();
  let tFirst = null;
  let tScreen = null;
  for (let i = 0; i < files.length; i += 1) {
    const fpath = path.join(lib, files[i]);
    await makeThumbnail(ask, fpath, path.join(out, `${i}.jpg`));
    if (i === 0) tFirst = now() - t0;
    if (i === SCREEN - 1) tScreen = now() - t0;
  }
  const tAll = now() - t0;
  await close();
  return { tFirst, tScreen, tAll };
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-bench-'));
  try {
    const lib = path.join(work, 'photos');
    fs.mkdirSync(lib);
    makePhotos(lib);
    const one = await benchServer(lib, path.join(work, 'home-one'), 1);
    const pool = await benchServer(lib, path.join(work, 'home-pool'), 0);
    const out = path.join(work, 'agent-out');
    fs.mkdirSync(out);
    const a = await benchAgent(lib, out);
    const f = (ms) => (ms === null ? 'n/a' : `${ms.toFixed(0)} ms`);
    const r = (x, y) => (x && y ? (x / y).toFixed(2) : 'n/a');
    console.log(`${COUNT} photos of 3000x2000, thumbnails of 256 px, empty cache, ${os.cpus().length} cores`);
    for (const [name, s] of [['one agent', one], [`pool of ${pool.agents}`, pool]]) {
      const whole = s.made === COUNT && s.cached === COUNT && s.failed === 0 ? 'none lost or made twice' : 'LOST OR MADE TWICE';
      console.log(`server, ${name}: listing ${f(s.tList)}, first thumbnail ${f(s.tFirst)}, first ${SCREEN} ${f(s.tScreen)} ` +
        `(${s.jpegs} JPEG), all ${f(s.tAll)} (${s.made} made, ${s.cached} kept, ${s.failed} without: ${whole}), ` +
        `peak memory ${s.peakMb.toFixed(0)} MB; during the run: a late file ${f(s.tLate)}, ` +
        `${SCREEN} after a scroll ${f(s.tScroll)}`);
    }
    console.log(`agent alone: first ${f(a.tFirst)}, first ${SCREEN} ${f(a.tScreen)}, all ${f(a.tAll)}`);
    console.log(`ratio pool/one agent: first ${SCREEN} ${r(pool.tScreen, one.tScreen)} (target 0.70), ` +
      `all ${r(pool.tAll, one.tAll)} (target 0.60); pool peak memory ${pool.peakMb.toFixed(0)} MB (target 200)`);
    console.log(`ratio server/agent alone: one agent ${r(one.tAll, a.tAll)}, pool ${r(pool.tAll, a.tAll)}`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
