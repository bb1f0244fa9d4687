'use strict';
// The library's index with one folder of BENCH_FILES small photos: the
// first page of a first visit, the whole listing page by page, a search,
// the whole scan (names, statuses, each photo's size and date from the
// agents) with 1, 2 and every agent, the server's memory (RSS, heap) after
// each, a restart's first page, and the time from a new file to the page's
// `changed` event; against a plain fs.opendir walk of the same folder in
// the same run (first 200 names, all names, all names with their status).

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { startServer, stopServer, getJson: get, timed, serverMemory: memory } = require('../support/server');

const BUNDLE = process.env.TROVIA_BUNDLE;
const FILES = Number(process.env.BENCH_FILES) || 100000;
const PAGE = 500;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function walk(dir, { stat = false, stopAt = Infinity } = {}) {
  const d = await fs.promises.opendir(dir, { bufferSize: 64 });
  let n = 0;
  for await (const e of d) {
    if (stat) await fs.promises.stat(path.join(dir, e.name));
    n += 1;
    if (n >= stopAt) break;
  }
  if (n < stopAt) return n;
  await d.close().catch(() => {});
  return n;
}

async function scanned(server) {
  for (;;) {
    const p = (await get(server, '/api/progress')).index;
    if (p.state === 'watching' && p.done === p.total && p.total >= FILES) return p;
    await sleep(100);
  }
}

// The time from a new file to the `changed` event of its folder.
function changeLatency(server, dir) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: server.port, path: '/api/events', headers: { 'X-Trovia-Key': server.key } }, (res) => {
      let started = null;
      res.setEncoding('utf8');
      res.on('data', (d) => {
        if (started === null) {
          started = process.hrtime.bigint();
          fs.writeFileSync(path.join(dir, 'new one.jpg'), fs.readFileSync(path.join(dir, 'IMG_000001.jpg')));
        } else if (d.includes('event: changed')) {
          resolve(Number(process.hrtime.bigint() - started) / 1e6);
          req.destroy();
        }
      });
    });
    req.on('error', (e) => { if (!req.destroyed) reject(e); });
  });
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-bench-library-'));
  const lib = path.join(work, 'library');
  const dir = path.join(lib, 'photos');
  fs.mkdirSync(dir, { recursive: true });
  const photo = path.join(work, 'photo.jpg');
  execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=64x48', '-frames:v', '1', photo]);
  const made = Date.now();
  for (let i = 1; i <= FILES; i += 1) fs.copyFileSync(photo, path.join(dir, `IMG_${String(i).padStart(6, '0')}.jpg`));
  console.log(`${FILES} photos of ${fs.statSync(photo).size} bytes made in ${Date.now() - made} ms; ${os.cpus().length} processors`);
  try {
    const peer = {
      first: (await timed(() => walk(dir, { stopAt: 200 }))).ms,
      names: (await timed(() => walk(dir))).ms,
      stats: (await timed(() => walk(dir, { stat: true }))).ms,
    };
    console.log(`fs.opendir: first 200 names ${peer.first.toFixed(1)} ms, all names ${peer.names.toFixed(0)} ms, ` +
      `all names with their status ${peer.stats.toFixed(0)} ms`);
    const q = encodeURIComponent(dir);
    // A first visit: the folder asked for at once, while the server starts
    // reading the library.
    {
      const server = await startServer(BUNDLE, path.join(work, 'home-first'), { folders: [lib] });
      try {
        const first = await timed(() => get(server, `/api/list?path=${q}`));
        console.log(`\nfirst visit of the folder at start: first page ${first.ms.toFixed(0)} ms (indexed: ${first.value.indexed}, ` +
          `${first.value.total} entries; ${(first.ms / peer.first).toFixed(0)}x opendir's first 200 names); memory ${await memory(server)}`);
      } finally {
        await stopServer(server);
      }
    }
    for (const agents of [1, 2, 0]) {
      const home = path.join(work, `home-${agents}`);
      const started = Date.now();
      const server = await startServer(BUNDLE, home, { folders: [lib], agents });
      try {
        await scanned(server);
        const scanMs = Date.now() - started;
        const label = agents === 0 ? 'every agent (one per core)' : `${agents} agent${agents > 1 ? 's' : ''}`;
        console.log(`\n${label}:`);
        console.log(`  whole scan from the start (names, statuses, every photo's size and date): ${scanMs} ms, ` +
          `${(FILES / (scanMs / 1000)).toFixed(0)} files/s; memory ${await memory(server)}`);
        const first = await timed(() => get(server, `/api/list?path=${q}`));
        const whole = await timed(async () => {
          let n = 0;
          for (let offset = 0; offset < FILES; offset += PAGE) n += (await get(server, `/api/list?path=${q}&offset=${offset}&limit=${PAGE}`)).entries.length;
          return n;
        });
        const bySize = await timed(() => get(server, `/api/list?path=${q}&sort=size&order=desc`));
        const byKind = await timed(() => get(server, `/api/list?path=${q}&kind=photo`));
        const search = await timed(() => get(server, `/api/search?q=${encodeURIComponent('IMG_04242')}`));
        const none = await timed(() => get(server, '/api/search?q=nothing'));
        const timeline = await timed(() => get(server, '/api/timeline'));
        console.log(`  indexed folder: first page ${first.ms.toFixed(1)} ms; whole listing in pages of ${PAGE}: ${whole.ms.toFixed(0)} ms ` +
          `for ${whole.value} entries (${(whole.ms / peer.stats).toFixed(2)}x opendir with statuses); sorted by size, first page ` +
          `${bySize.ms.toFixed(1)} ms; photos only, first page ${byKind.ms.toFixed(1)} ms`);
        console.log(`  search "IMG_04242": ${search.ms.toFixed(1)} ms (${search.value.total} found), "nothing": ` +
          `${none.ms.toFixed(1)} ms; timeline first page ${timeline.ms.toFixed(1)} ms; memory ${await memory(server)}`);
        if (agents === 0) console.log(`  a new file to the page's changed event: ${(await changeLatency(server, dir)).toFixed(0)} ms`);
      } finally {
        await stopServer(server);
      }
      if (agents === 0) {
        const again = await startServer(BUNDLE, home, { folders: [lib], agents });
        try {
          const first = await timed(() => get(again, `/api/list?path=${q}`));
          console.log(`  restart: first page ${first.ms.toFixed(1)} ms (indexed: ${first.value.indexed}); memory ${await memory(again)}`);
        } finally {
          await stopServer(again);
        }
      }
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
