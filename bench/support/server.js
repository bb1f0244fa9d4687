'use strict';
// The media server of the bundle, started for a benchmark as the
// application starts it (its 64 MB heap), with a home of its own whose
// settings are `settings`: { child, port, key, dataDir } once its pid file
// is there.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

async function startServer(bundle, home, settings) {
  const server = path.join(bundle, 'Contents', 'Executables', 'TroviaServer');
  const runJs = path.join(bundle, 'Contents', 'Resources', 'app', 'run.js');
  const dataDir = path.join(home, 'data', 'Trovia', 'Server');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(settings));
  const child = spawn(server, ['-max-old-space-size=64', runJs], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data') }, stdio: 'ignore',
  });
  const pidFile = `/var/tmp/Trovia/TroviaServer.${child.pid}`;
  while (!fs.existsSync(pidFile)) {
    if (child.exitCode !== null) throw new Error(`the server ended with status ${child.exitCode}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  const port = Number(/httpPort=(\d+)/.exec(fs.readFileSync(pidFile, 'utf8'))[1]);
  const key = fs.readFileSync(path.join(dataDir, 'private', 'access-key'), 'utf8').trim();
  return { child, port, key, dataDir };
}

// The JSON answer of `url`, asked with the server's key; a status other
// than 200 rejects with it.
function getJson(server, url) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: server.port, path: url, headers: { 'X-Trovia-Key': server.key } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        if (res.statusCode !== 200) reject(new Error(`${url}: ${res.statusCode} ${text}`));
        else resolve(JSON.parse(text));
      });
    }).on('error', reject);
  });
}

// { ms, value } of `work`.
async function timed(work) {
  const t = process.hrtime.bigint();
  const value = await work();
  return { ms: Number(process.hrtime.bigint() - t) / 1e6, value };
}

const mb = (n) => `${(n / 1048576).toFixed(1)} MB`;

// The server's memory as it reports it, after a moment for its collector.
async function serverMemory(server) {
  await new Promise((r) => setTimeout(r, 500));
  const { memory: m } = await getJson(server, '/api/about');
  return `RSS ${mb(m.rss)}, heap ${mb(m.heapUsed)} of ${mb(m.heapTotal)}`;
}

async function stopServer(server) {
  server.child.kill('SIGTERM');
  if (server.child.exitCode === null) await new Promise((r) => server.child.once('exit', r));
}

module.exports = { startServer, stopServer, getJson, timed, serverMemory };
