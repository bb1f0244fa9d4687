'use strict';
// The server's port is its own on both loopback addresses, 127.0.0.1 and
// [::1], from before its pid file appears until it has ended: another
// account can take neither, a fixed port with either address taken is
// refused, a port picked by the server has both free, and a machine
// without the IPv6 loopback is served on 127.0.0.1 alone.

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const S = require('./support');

const PROBE = path.join(__dirname, 'fixtures', 'bind_probe.js');

// What listening on host:port gives `account`: "listening" or the error code.
function probe(account, host, port) {
  const [cmd, ...args] = [...S.asAccount(account), process.execPath, PROBE, host, String(port)];
  return execFileSync(cmd, args, { encoding: 'utf8', cwd: '/' }).trim().split(' ')[0];
}

// `account` listening on host:port until stopped (at the latest when the
// test ends); gives the port, how many connections reached it, and stop().
async function hold(t, account, host, port = 0) {
  const [cmd, ...args] = [...S.asAccount(account), process.execPath, PROBE, host, String(port), 'hold'];
  const child = spawn(cmd, args, { cwd: '/', stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const stop = async () => { child.kill('SIGKILL'); await exited; };
  t.after(stop);
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { out += d; });
  await S.waitFor('the other account to listen', () => out.includes('\n'));
  const m = /^listening (\d+)/.exec(out);
  assert.ok(m, `the other account could not listen: ${out}`);
  return { port: Number(m[1]), connections: () => (out.match(/^connected$/gm) || []).length, stop };
}

test('while the server runs, another account can listen on neither loopback address of its port', async (t) => {
  const server = await S.startServer(t);
  const other = S.addAccount(t);
  for (const host of ['127.0.0.1', '::1']) assert.strictEqual(probe(other, host, server.port), 'EADDRINUSE', host);

  // Both addresses serve, under every name of the server, a browser
  // session as well as the application's secret.
  for (const address of ['127.0.0.1', '::1']) {
    assert.strictEqual((await S.request(server.port, '/api/library', { address })).status, 200, address);
    const link = await S.request(server.port, '/api/browser-link', {
      address, method: 'POST', headers: { 'Content-Type': 'application/json' }, body: {},
    });
    const host = new URL(link.json.action).host;
    const traded = await S.request(server.port, '/open', {
      address, method: 'POST', auth: false, body: `once=${link.json.token}`,
      headers: { Host: host, 'Content-Type': 'application/x-www-form-urlencoded', Origin: 'null' },
    });
    assert.strictEqual(traded.status, 200, address);
    const session = traded.headers['set-cookie'][0].split(';')[0];
    const library = await S.request(server.port, '/api/library', { address, auth: false, headers: { Host: host, Cookie: session } });
    assert.strictEqual(library.status, 200, address);
    const change = await S.request(server.port, '/api/prefs', {
      address, method: 'POST', body: { folders: [] },
      headers: { 'Content-Type': 'application/json', Origin: `http://[::1]:${server.port}` },
    });
    assert.strictEqual(change.status, 200, address);
  }

  assert.strictEqual((await server.stop()).code, 0);
  for (const host of ['127.0.0.1', '::1']) assert.strictEqual(probe(other, host, server.port), 'listening', host);
});

test('a fixed port whose [::1] another account holds is refused: the server never serves 127.0.0.1 alone', async (t) => {
  const other = S.addAccount(t);
  let taken;
  let server;
  let code;
  for (let tries = 1; ; tries += 1) {
    taken = await hold(t, other, '::1');
    server = await S.startServer(t, { env: { TROVIA_HTTP_PORT: String(taken.port) }, expectFail: true });
    ({ code } = await server.exited);
    // Another program may take the port's 127.0.0.1 side between its choice
    // and the server's start (the ports the system gives connections come
    // from the same range): then it is tried with another port.
    const ipv4Taken = new RegExp(`^Cannot listen on 127\\.0\\.0\\.1:${taken.port}: EADDRINUSE$`, 'm');
    if (tries < 5 && ipv4Taken.test(server.stderr)) {
      await taken.stop();
      continue;
    }
    break;
  }
  assert.notStrictEqual(code, 0);
  assert.match(server.stderr, new RegExp(`^Cannot listen on \\[::1\\]:${taken.port}: EADDRINUSE$`, 'm'));
  assert.strictEqual(fs.existsSync(server.privatePidFile), false);
  assert.strictEqual(fs.existsSync(server.pidFile), false);
  assert.strictEqual(probe(other, '127.0.0.1', taken.port), 'listening', '127.0.0.1 was let go');
  assert.strictEqual(taken.connections(), 0);
  // Its account goes when the test ends: nothing of it may run then.
  await taken.stop();
});

// Runs the server in a network (and process) namespace of its own with its
// own loopback, prepared by the shell commands `prepare` (run as root; $AS
// runs a command as `account`), with a session bus of its own. Once it has
// announced itself it is asked what another account gets on each loopback
// address of its port, and stopped.
async function inOwnNetwork(t, account, prepare) {
  const home = S.tempDir(t, 'trovia-home-');
  const dataDir = path.join(home, 'data', 'Trovia', 'Server');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'settings.json'), '{"folders": []}');
  const script = `ip link set lo up && ${prepare} || exit 99
    sh -c "$BUS_SCRIPT" "$BUS_NAME" "$SERVER" -max-old-space-size=64 "$RUN_JS" & bus=$!
    while kill -0 $bus 2>/dev/null && ! grep -qs "Posted com.trovia.ready" "$DATA/TroviaServer.log"; do sleep 0.05; done
    pidfile=$(ls "$DATA"/private/TroviaServer.*)
    port=$(sed -n 's/^httpPort=//p' "$pidfile")
    echo "port: $port"
    for host in 127.0.0.1 ::1; do echo "$host: $($AS "$NODE" "$PROBE" $host $port)"; done
    kill -TERM "\${pidfile##*.}"; wait $bus; echo "status: $?"`;
  // (sh -c SCRIPT NAME COMMAND...)
  const bus = S.withOwnSessionBus([]);
  const child = spawn('unshare', ['--net', '--pid', '--fork', '--kill-child', '--mount', '--mount-proc', 'sh', '-c', script], {
    cwd: '/',
    env: {
      ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), DATA: dataDir, SERVER: S.SERVER,
      RUN_JS: S.RUN_JS, NODE: process.execPath, PROBE, WORK: home, AS: S.asAccount(account).join(' '),
      BUS_SCRIPT: bus[2], BUS_NAME: bus[3],
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.strictEqual(code, 0, err);
  const log = fs.readFileSync(path.join(dataDir, 'TroviaServer.log'), 'utf8');
  const value = (key) => new RegExp(`^${key.replace(/[.:]/g, '\\$&')}: (.*)$`, 'm').exec(out)?.[1];
  return { port: Number(value('port')), v4: value('127.0.0.1'), v6: value('::1'), status: value('status'), log };
}

test('a port picked by the server has both addresses free; without the IPv6 loopback 127.0.0.1 alone serves', async (t) => {
  const other = S.addAccount(t);
  // Two ports to pick from, and the other account holds [::1] of the one
  // that is handed out first: the server gives it up for the other.
  const taken = await inOwnNetwork(t, other, `sysctl -qw net.ipv4.ip_local_port_range="40000 40001" &&
    { $AS "$NODE" "$PROBE" ::1 40001 hold > "$WORK/holder" & } &&
    until grep -q . "$WORK/holder"; do sleep 0.02; done && grep -q listening "$WORK/holder"`);
  assert.deepStrictEqual([taken.port, taken.v4, taken.v6, taken.status], [40000, 'EADDRINUSE', 'EADDRINUSE', '0']);
  assert.match(taken.log, /\[::1\]:40001 is taken; trying another port/);
  assert.match(taken.log, /Listening on http:\/\/127\.0\.0\.1:40000\/ and http:\/\/\[::1\]:40000\//);

  const without = await inOwnNetwork(t, other, 'sysctl -qw net.ipv6.conf.lo.disable_ipv6=1');
  assert.deepStrictEqual([without.v4, without.v6, without.status], ['EADDRINUSE', 'EADDRNOTAVAIL', '0']);
  assert.match(without.log, /WARN No IPv6 loopback on this machine \(EADDRNOTAVAIL\): listening on 127\.0\.0\.1 only/);
});
