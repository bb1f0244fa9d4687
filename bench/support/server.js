'use strict';
// The media server of the bundle, started for a benchmark as the
// application starts it (its 64 MB heap), with a home of its own whose
// settings are `settings`: { child, port, key, dataDir } once its pid file
// is there.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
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

module.exports = { startServer };
