'use strict';
// The media server's library work against what Node itself does, in the
// same run: listing folders of 10,000 and 100,000 files (the first page,
// for which the whole folder is read and sorted) against reading them
// with fs.opendir; a walk through BENCH_FOLDERS folders (1,000) of 100
// small photos each, each folder opened as a person does (its listing,
// which starts its thumbnails, then the next once BENCH_WALK_THUMBS of
// them are made), under the server's 64 MB heap and a small cache limit,
// against fs.opendir over the same folders; and the fill of a folder of
// BENCH_FILL photos with 1, 2 and all processors' agents against
// `xargs -P N vipsthumbnail`. The server's resident memory after each.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { startServer } = require('../support/server');
const { ensurePackages, rssMB } = require('../support/peers');
const { usableCores } = require('../../server/app/lib/pool');

const BUNDLE = process.env.TROVIA_BUNDLE;
const FOLDERS = Number(process.env.BENCH_FOLDERS || 1000);
const WALK_THUMBS = Number(process.env.BENCH_WALK_THUMBS || 20);
const FILL = Number(process.env.BENCH_FILL || 300);
const CACHE_MB = Number(process.env.BENCH_CACHE_MB || 16);

const now = () => Number(process.hrtime.bigint()) / 1e6;
const q = (p) => encodeURIComponent(p);

function get(port, key, url) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: url, agent: false, headers: { 'X-Trovia-Key': key } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const body = Buffer.concat(chunks).toString();
        if (res.statusCode !== 200) reject(new Error(`${url}: ${res.statusCode} ${body.slice(0, 200)}`));
        else resolve(JSON.parse(body));
      });
    }).on('error', reject);
  });
}

async function opendirCount(dir) {
  const d = await fs.promises.opendir(dir);
  let n = 0;
  for await (const e of d) if (!e.name.startsWith('.')) n += 1;
  return n;
}

async function stop(server) {
  server.child.kill('SIGTERM');
  await new Promise((r) => (server.child.exitCode !== null || server.child.signalCode !== null ? r() : server.child.once('exit', r)));
}

// The thumbnail cache's bytes on disk.
function cacheBytes(dataDir) {
  let total = 0;
  const dir = path.join(dataDir, 'thumbs');
  for (const d of fs.readdirSync(dir)) {
    if (!/^[0-9a-f]{2}$/.test(d)) continue;
    for (const f of fs.readdirSync(path.join(dir, d))) total += fs.lstatSync(path.join(dir, d, f)).size;
  }
  return total;
}

async function waitRun(port, key, enough) {
  for (;;) {
    const p = await get(port, key, '/api/progress');
    if (!p.running || enough(p)) return p;
    await new Promise((r) => setTimeout(r, 10));
  }
}

async function listings(home) {
  for (const count of [10000, 100000]) {
    const dir = path.join(home, `files${count}`);
    fs.mkdirSync(dir);
    for (let i = 0; i < count; i += 1) fs.closeSync(fs.openSync(path.join(dir, `note ${i}.txt`), 'w'));
    const server = await startServer(BUNDLE, path.join(home, `h${count}`), { folders: [dir] });
    try {
      const times = [];
      const peer = [];
      for (let round = 0; round < 3; round += 1) {
        // A new file: the folder is read again.
        fs.writeFileSync(path.join(dir, `new ${round}.txt`), '');
        let t = now();
        const res = await get(server.port, server.key, `/api/list?path=${q(dir)}&limit=200`);
        times.push(now() - t);
        if (res.total < count) throw new Error(`listed ${res.total} of ${count}`);
        t = now();
        await opendirCount(dir);
        peer.push(now() - t);
      }
      const best = (a) => Math.min(...a);
      console.log(`Listing ${count} files: server ${best(times).toFixed(0)} ms, fs.opendir ${best(peer).toFixed(0)} ms ` +
        `(${(best(times) / best(peer)).toFixed(1)}x); server RSS ${rssMB(server.child.pid)} MB`);
    } finally {
      await stop(server);
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function walk(home) {
  const root = path.join(home, 'walk');
  fs.mkdirSync(root);
  const photo = path.join(home, 'small.jpg');
  execFileSync('vips', ['gaussnoise', `${photo}[Q=80]`, '320', '240']);
  const folders = [];
  for (let f = 0; f < FOLDERS; f += 1) {
    const dir = path.join(root, `folder ${String(f).padStart(4, '0')}`);
    fs.mkdirSync(dir);
    for (let i = 0; i < 100; i += 1) fs.copyFileSync(photo, path.join(dir, `photo ${i}.jpg`));
    folders.push(dir);
  }
  const server = await startServer(BUNDLE, path.join(home, 'hwalk'), { folders: [root], cacheMB: CACHE_MB });
  let made = 0;
  let peak = 0;
  try {
    const t = now();
    for (const [i, dir] of folders.entries()) {
      await get(server.port, server.key, `/api/list?path=${q(dir)}&limit=100`);
      const p = await waitRun(server.port, server.key, (pr) => pr.folder === dir && pr.made >= WALK_THUMBS);
      made += p.made;
      if (i % 50 === 0) peak = Math.max(peak, rssMB(server.child.pid));
    }
    const took = now() - t;
    const alive = server.child.exitCode === null;
    const t2 = now();
    for (const dir of folders) await opendirCount(dir);
    const peer = now() - t2;
    const rss = rssMB(server.child.pid);
    const atEnd = cacheBytes(server.dataDir);
    // The pruning under way, if any, finishes: the cache settles.
    let settled = atEnd;
    for (let i = 0; i < 300 && settled > CACHE_MB * 1048576; i += 1) {
      await new Promise((r) => setTimeout(r, 100));
      settled = cacheBytes(server.dataDir);
    }
    console.log(`Walk of ${FOLDERS} folders of 100 photos (${WALK_THUMBS} thumbnails each before the next): ` +
      `server ${(took / 1000).toFixed(1)} s, ${made} thumbnails made, ${alive ? 'still running' : 'ENDED'}; ` +
      `fs.opendir of the same folders ${peer.toFixed(0)} ms`);
    console.log(`  cache on disk ${(atEnd / 1048576).toFixed(1)} MB at the end of the walk, ${(settled / 1048576).toFixed(1)} MB ` +
      `once settled (limit ${CACHE_MB} MB); ` +
      `server RSS ${rss} MB (peak seen ${Math.max(peak, rss)} MB)`);
  } finally {
    await stop(server);
    const log = fs.readFileSync(path.join(server.dataDir, 'TroviaServer.log'), 'utf8').split('\n');
    const prunes = log.filter((l) => /Thumbnail cache pruned/.test(l));
    console.log(`  ${prunes.length} prunings of the cache; the last: ${(prunes.pop() || 'none').slice(0, 160)}`);
    for (const line of log.filter((l) => /prune|ERROR/.test(l) && !/pruned/.test(l)).slice(0, 5)) console.log(`  Log: ${line.slice(0, 200)}`);
  }
  fs.rmSync(root, { recursive: true, force: true });
}

function xargsFill(dir, out, n) {
  return new Promise((resolve, reject) => {
    const t = now();
    const child = spawn('sh', ['-c', `cd "$1" && ls | xargs -d '\\n' -P ${n} -n 8 vipsthumbnail -s 256 -o "$2/%s.jpg"`, 'sh', dir, out],
      { stdio: 'inherit' });
    child.on('exit', (code) => (code === 0 ? resolve(now() - t) : reject(new Error(`xargs ended with ${code}`))));
  });
}

async function fills(home) {
  const dir = path.join(home, 'fill');
  fs.mkdirSync(dir);
  for (let i = 0; i < FILL; i += 1) {
    // Each photo its own: no two alike.
    execFileSync('vips', ['gaussnoise', path.join(dir, `photo ${i}.jpg[Q=85]`), '1600', '1200', '--mean', String(100 + (i % 50))]);
  }
  const all = usableCores();
  for (const n of [...new Set([1, 2, all])]) {
    const server = await startServer(BUNDLE, path.join(home, `hfill${n}`), { folders: [dir], agents: n });
    let ms;
    try {
      await get(server.port, server.key, `/api/list?path=${q(dir)}&limit=1`);
      const p = await waitRun(server.port, server.key, () => false);
      if (p.made !== FILL) throw new Error(`made ${p.made} of ${FILL}`);
      ms = p.elapsedMs;
      console.log(`Fill of ${FILL} photos (1600x1200) on ${n} processor${n > 1 ? 's' : ''}: server ${(ms / 1000).toFixed(2)} s; ` +
        `server RSS ${rssMB(server.child.pid)} MB`);
    } finally {
      await stop(server);
    }
    const out = path.join(home, `out${n}`);
    fs.mkdirSync(out);
    const peer = await xargsFill(dir, out, n);
    console.log(`  xargs -P ${n} vipsthumbnail ${(peer / 1000).toFixed(2)} s: the server takes ${(ms / peer).toFixed(2)}x its time`);
  }
}

// The count of a cache of BENCH_CACHED thumbnails (100,000), as the server
// makes it at start, by the server's own module: its time and processor
// time, against `du -sb` of the same folder.
async function cacheCount(home) {
  const count = Number(process.env.BENCH_CACHED || 100000);
  const dir = path.join(home, 'cache');
  const data = Buffer.alloc(6000, 1);
  for (let i = 0; i < count; i += 1) {
    const key = require('node:crypto').createHash('sha1').update(String(i)).digest('hex');
    const sub = path.join(dir, key.slice(0, 2));
    fs.mkdirSync(sub, { recursive: true });
    fs.writeFileSync(path.join(sub, `${key}.jpg`), data);
  }
  const { ThumbCache } = require('../../server/app/lib/thumbs/cache');
  const cache = new ThumbCache({ dir, log: { info() {}, warn() {} }, limit: 0 });
  const cpu = process.cpuUsage();
  let t = now();
  await cache.prune(0);
  const took = now() - t;
  const used = process.cpuUsage(cpu);
  t = now();
  execFileSync('du', ['-sb', dir]);
  const du = now() - t;
  console.log(`Count of a cache of ${count} thumbnails (${Math.round(cache.bytes / 1048576)} MB): ${took.toFixed(0)} ms, ` +
    `${((used.user + used.system) / 1000).toFixed(0)} ms of processor time; du -sb ${du.toFixed(0)} ms`);
  fs.rmSync(dir, { recursive: true, force: true });
}

async function main() {
  ensurePackages({ '/usr/bin/vips': 'libvips-tools', '/usr/bin/vipsthumbnail': 'libvips-tools' });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-bench-library-'));
  try {
    const only = process.env.BENCH_ONLY;
    if (!only || only === 'listing') await listings(home);
    if (!only || only === 'cache') await cacheCount(home);
    if (!only || only === 'walk') await walk(home);
    if (!only || only === 'fill') await fills(home);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exitCode = 1; });
