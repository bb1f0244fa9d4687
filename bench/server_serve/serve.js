'use strict';
// The media server's answers against nginx with one worker, both on this
// machine in the same run, under wrk: cached thumbnails (BENCH_THUMBS
// photos, 64 connections), one client reading a large file whole, and
// 64 KB range reads of it at random places from 1 and 1,000 clients.
// Prints requests a second, p99 latency, errors, the ratio to nginx and
// the server's resident memory after each.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { startServer } = require('../support/server');
const { ensurePackages, startNginx, wrk, rssMB } = require('../support/peers');

const BUNDLE = process.env.TROVIA_BUNDLE;
const THUMBS = Number(process.env.BENCH_THUMBS || 500);
const BIG_MB = Number(process.env.BENCH_BIG_MB || 256);
const SECONDS = Number(process.env.BENCH_SECONDS || 8);

function get(port, key, url, headers = {}) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: url, agent: false, headers: { 'X-Trovia-Key': key, ...headers } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

const q = (p) => encodeURIComponent(p);

function luaList(file, paths) {
  fs.writeFileSync(file, `local paths = { ${paths.map((p) => JSON.stringify(p)).join(',\n')} }
local i = math.random(#paths)
request = function() i = i % #paths + 1; return wrk.format("GET", paths[i]) end
`);
  return file;
}

function luaRanges(file, url, size) {
  fs.writeFileSync(file, `local size = ${size}
request = function()
  local s = math.random(0, size - 65536)
  local h = {}
  for k, v in pairs(wrk.headers) do h[k] = v end
  h["Range"] = "bytes=" .. s .. "-" .. (s + 65535)
  return wrk.format("GET", ${JSON.stringify(url)}, h)
end
`);
  return file;
}

function show(what, ours, peer, pid) {
  const line = (name, r) => `${name.padEnd(7)} ${r.rps.toFixed(0).padStart(8)} req/s  ${(r.bytesPerSec / 1048576).toFixed(0).padStart(6)} MB/s  ` +
    `p50 ${r.p50.toFixed(2)} ms  p99 ${r.p99.toFixed(2)} ms  errors ${r.errors} (time-outs ${r.timeouts}), not 2xx ${r.non2xx}`;
  console.log(`${what}\n  ${line('server', ours)}\n  ${line('nginx', peer)}\n  ratio ${(ours.rps / peer.rps).toFixed(2)}x requests, ` +
    `${(ours.bytesPerSec / peer.bytesPerSec).toFixed(2)}x bytes; server RSS ${rssMB(pid)} MB`);
}

async function main() {
  ensurePackages({ '/usr/sbin/nginx': 'nginx-light', '/usr/bin/wrk': 'wrk', '/usr/bin/vips': 'libvips-tools' });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-bench-serve-'));
  let server = null;
  let nginx = null;
  try {
    const lib = path.join(home, 'library');
    fs.mkdirSync(lib);
    const photo = path.join(home, 'photo.jpg');
    execFileSync('vips', ['gaussnoise', photo, '800', '600']);
    for (let i = 0; i < THUMBS; i += 1) fs.copyFileSync(photo, path.join(lib, `p${String(i).padStart(5, '0')}.jpg`));
    const big = path.join(lib, 'big.bin');
    const fd = fs.openSync(big, 'w');
    const block = Buffer.alloc(1048576, 7);
    for (let i = 0; i < BIG_MB; i += 1) fs.writeSync(fd, block);
    fs.closeSync(fd);

    server = await startServer(BUNDLE, home, { folders: [lib] });
    const { port, key, child } = server;
    const headers = { 'X-Trovia-Key': key };
    // The library's thumbnails, made by the server's own run.
    await get(port, key, `/api/list?path=${q(lib)}&limit=1`);
    for (;;) {
      const p = JSON.parse((await get(port, key, '/api/progress')).body);
      if (!p.running) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    const names = fs.readdirSync(lib).filter((n) => n.endsWith('.jpg'));
    const urls = names.map((n) => `/api/thumb?path=${q(path.join(lib, n))}`);
    const first = await get(port, key, urls[0]);
    if (first.status !== 200 || first.headers['content-type'] !== 'image/jpeg') throw new Error(`thumbnail answered ${first.status}`);

    // nginx serves the same files: the cache's thumbnails and the big file.
    const peerRoot = path.join(home, 'peer');
    fs.mkdirSync(peerRoot);
    fs.symlinkSync(path.join(server.dataDir, 'thumbs'), path.join(peerRoot, 'thumbs'));
    fs.symlinkSync(big, path.join(peerRoot, 'big.bin'));
    const cached = [];
    for (const d of fs.readdirSync(path.join(server.dataDir, 'thumbs'))) {
      if (!/^[0-9a-f]{2}$/.test(d)) continue;
      for (const f of fs.readdirSync(path.join(server.dataDir, 'thumbs', d))) if (f.endsWith('.jpg')) cached.push(`/thumbs/${d}/${f}`);
    }
    nginx = await startNginx(path.join(home, 'nginx'), peerRoot);
    console.log(`${os.cpus().length} processors; ${names.length} thumbnails (${first.body.length} bytes the first); a ${BIG_MB} MB file`);

    const base = `http://127.0.0.1:${port}`;
    const peerBase = `http://127.0.0.1:${nginx.port}`;
    const ours = path.join(home, 'ours.lua');
    const theirs = path.join(home, 'theirs.lua');
    const run = (what, connections, ourScript, peerScript, ourUrl, peerUrl) => {
      const a = wrk(ourUrl, { connections, seconds: SECONDS, script: ourScript, headers });
      const b = wrk(peerUrl, { connections, seconds: SECONDS, script: peerScript });
      show(what, a, b, child.pid);
    };
    run('Cached thumbnails, 64 connections', 64, luaList(ours, urls), luaList(theirs, cached), base, peerBase);
    run('Cached thumbnails, 1 connection', 1, luaList(ours, urls), luaList(theirs, cached), base, peerBase);
    const fileUrl = `/api/file?path=${q(big)}`;
    run('The large file whole, 1 client', 1, null, null, `${base}${fileUrl}`, `${peerBase}/big.bin`);
    // A player asks once before its many ranges: the file's facts are read then.
    if (child.exitCode !== null || child.signalCode !== null) throw new Error(`the server ended (${child.exitCode ?? child.signalCode})`);
    await get(port, key, fileUrl, { Range: 'bytes=0-99' });
    for (const clients of [1, 1000]) {
      run(`64 KB range reads, ${clients} client${clients > 1 ? 's' : ''}`, clients,
        luaRanges(ours, fileUrl, BIG_MB * 1048576), luaRanges(theirs, '/big.bin', BIG_MB * 1048576), base, peerBase);
    }
    // The floor of Node itself: a bare HTTP server answering two bytes,
    // in this process's runtime, under the same load.
    const bare = spawn(process.execPath, ['-e', `const s = require('node:http').createServer((q, r) => r.end('ok'));
      s.listen({ port: 0, host: '127.0.0.1', backlog: 4096 }, () => console.log(s.address().port));`], { stdio: ['ignore', 'pipe', 'inherit'] });
    const barePort = await new Promise((resolve) => bare.stdout.once('data', (d) => resolve(Number(String(d).trim()))));
    const floor = wrk(`http://127.0.0.1:${barePort}/`, { connections: 1000, seconds: SECONDS });
    bare.kill();
    console.log(`A bare Node HTTP server, 1000 clients: ${floor.rps.toFixed(0)} req/s, p50 ${floor.p50.toFixed(2)} ms, p99 ${floor.p99.toFixed(2)} ms`);
  } finally {
    if (nginx) await nginx.stop();
    if (server) {
      server.child.kill('SIGTERM');
      await new Promise((r) => (server.child.exitCode !== null ? r() : server.child.once('exit', r)));
    }
    fs.rmSync(home, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exitCode = 1; });
