'use strict';
// What the server's benchmarks measure against and with: Debian's nginx
// with one worker on a private port and configuration, wrk as the load,
// and a process's resident memory.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

// Installs the Debian packages that are missing (as root, through apt-get).
function ensurePackages(programs) {
  const missing = Object.entries(programs).filter(([exe]) => !fs.existsSync(exe)).map(([, pkg]) => pkg);
  if (!missing.length) return;
  console.log(`Installing ${missing.join(' ')}`);
  execFileSync('apt-get', ['install', '-y', '--no-install-recommends', ...missing],
    { stdio: 'inherit', env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    s.on('error', reject);
  });
}

// nginx with one worker serving `root` on a free loopback port, its
// configuration and its own files in `dir`: { port, stop() }.
async function startNginx(dir, root) {
  const port = await freePort();
  fs.mkdirSync(path.join(dir, 'tmp'), { recursive: true });
  const conf = path.join(dir, 'nginx.conf');
  fs.writeFileSync(conf, `
worker_processes 1;
${process.getuid() === 0 ? 'user root;' : ''}
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path ${dir}/tmp; proxy_temp_path ${dir}/tmp; fastcgi_temp_path ${dir}/tmp;
  uwsgi_temp_path ${dir}/tmp; scgi_temp_path ${dir}/tmp;
  open_file_cache max=10000 inactive=60s;
  server { listen 127.0.0.1:${port}; root ${root}; }
}
`);
  const child = spawn('/usr/sbin/nginx', ['-c', conf, '-p', dir], { stdio: 'inherit' });
  for (;;) {
    if (child.exitCode !== null) throw new Error('nginx did not start');
    const up = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (up) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  return {
    port,
    pid: child.pid,
    stop: () => new Promise((resolve) => { child.once('exit', resolve); child.kill('SIGQUIT'); }),
  };
}

// Runs wrk against `url` for `seconds` with `connections`, the Lua
// `script` if given: { rps, bytesPerSec, p50, p99 (ms), errors, non2xx }.
function wrk(url, { connections, threads = Math.min(4, connections), seconds = 8, script = null, headers = {} }) {
  const args = [`-t${threads}`, `-c${connections}`, `-d${seconds}s`, '--latency', '--timeout', '10s'];
  for (const [k, v] of Object.entries(headers)) args.push('-H', `${k}: ${v}`);
  if (script) args.push('-s', script);
  args.push(url);
  const out = execFileSync('sh', ['-c', 'ulimit -n "$(ulimit -Hn)"; exec wrk "$@"', 'wrk', ...args], { encoding: 'utf8' });
  const num = (re) => { const m = re.exec(out); return m ? Number(m[1]) : 0; };
  const ms = (label) => {
    const m = new RegExp(`^\\s*${label}%\\s+([\\d.]+)(us|ms|s)\\s*$`, 'm').exec(out);
    if (!m) return NaN;
    return Number(m[1]) * { us: 0.001, ms: 1, s: 1000 }[m[2]];
  };
  const transfer = /Transfer\/sec:\s+([\d.]+)(B|KB|MB|GB)/.exec(out);
  const errors = /Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)/.exec(out);
  return {
    rps: num(/Requests\/sec:\s+([\d.]+)/),
    bytesPerSec: transfer ? Number(transfer[1]) * { B: 1, KB: 1024, MB: 1048576, GB: 1073741824 }[transfer[2]] : 0,
    p50: ms('50'),
    p99: ms('99'),
    errors: errors ? errors.slice(1).reduce((a, b) => a + Number(b), 0) : 0,
    timeouts: errors ? Number(errors[4]) : 0,
    non2xx: num(/Non-2xx or 3xx responses:\s+(\d+)/),
  };
}

// The resident memory of process `pid`, in MB.
function rssMB(pid) {
  const m = /^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Math.round(Number(m[1]) / 1024) : NaN;
}

module.exports = { ensurePackages, startNginx, wrk, rssMB, freePort };
