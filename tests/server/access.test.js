'use strict';
// Only the server's own user gets in: every request needs the secret of
// this run (the application's header) or a browser session traded for a
// one-time token on the browser's own host name; another account gets 401
// and nothing done. Pid files that another account planted or a pid folder
// it controls never keep the server from running.

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const S = require('./support');

// Every endpoint, with a request that its own user gets answered.
function endpoints(lib) {
  const file = S.q(path.join(lib, 'red.png'));
  return [
    ['GET', '/'], ['GET', '/face/index.html'], ['GET', '/face/prefs.html'], ['GET', '/face/about.html'],
    ['GET', '/face/common.js'], ['GET', '/api/library'], ['GET', `/api/list?path=${S.q(lib)}`],
    ['GET', `/api/thumb?path=${file}`], ['GET', `/api/view?path=${file}`], ['GET', `/api/minfo?path=${file}`],
    ['GET', '/api/progress'], ['GET', '/api/about'], ['GET', '/api/prefs'],
    ['POST', '/api/prefs', { folders: ['/'] }], ['POST', '/api/runuser', { userName: 'root' }],
    ['POST', '/api/browser-link', {}],
    ['GET', `/api/sort?path=${S.q(lib)}`], ['POST', '/api/sort', { path: lib, sort: 'size', order: 'desc' }],
  ];
}

// Sends the requests as that account and gives back status and body size
// of each, plus what reading the secret file gave.
function requestsAs(account, port, requests, keyFile) {
  const script = `
    const http = require('node:http');
    const fs = require('node:fs');
    const [port, requests, keyFile] = JSON.parse(process.argv[1]);
    let key = 'none';
    try { fs.readFileSync(keyFile); key = 'read'; } catch (e) { key = e.code; }
    (async () => {
      const out = [];
      for (const [method, url, body] of requests) {
        out.push(await new Promise((resolve) => {
          const req = http.request({ host: '127.0.0.1', port, method, path: url, headers: {
            Host: '127.0.0.1:' + port, Origin: 'http://127.0.0.1:' + port, 'Content-Type': 'application/json' } },
          (res) => { let n = 0; res.on('data', (c) => { n += c.length; }); res.on('end', () => resolve([res.statusCode, n])); });
          req.on('error', (e) => resolve([e.code, 0]));
          req.end(body === undefined ? undefined : JSON.stringify(body));
        }));
      }
      console.log(JSON.stringify({ key, out }));
    })();`;
  const text = execFileSync('setpriv', [`--reuid=${account.uid}`, `--regid=${account.gid}`, '--clear-groups',
    process.execPath, '-e', script, JSON.stringify([port, requests, keyFile])], { encoding: 'utf8', cwd: '/' });
  return JSON.parse(text);
}

test('another account gets 401 on every endpoint; the own user and the application get in', async (t) => {
  const lib = S.makeMixedFolder(S.tempDir(t));
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const key = fs.statSync(server.keyFile);
  assert.strictEqual(key.mode & 0o777, 0o600);
  assert.strictEqual(fs.statSync(path.dirname(server.keyFile)).mode & 0o777, 0o700);
  assert.match(server.key, /^[0-9a-f]{64}$/);
  const requests = endpoints(lib);

  const account = S.addAccount(t);
  // The test's home is private, so the other account may not even reach
  // the secret; it gets in nowhere, however right its Host and Origin.
  const probe = requestsAs(account, server.port, requests, server.keyFile);
  assert.notStrictEqual(probe.key, 'read');
  probe.out.forEach(([status, size], i) => {
    assert.deepStrictEqual([status, size], [401, 0], requests[i].slice(0, 2).join(' '));
  });

  // The same user without the secret fares no better; with it, it works.
  for (const [method, url, body] of requests) {
    const headers = { 'Content-Type': 'application/json', Origin: `http://127.0.0.1:${server.port}` };
    const without = await S.request(server.port, url, { method, body, headers, auth: false });
    assert.deepStrictEqual([without.status, without.body.length], [401, 0], `${method} ${url} without the secret`);
    const wrong = await S.request(server.port, url, { method, body, headers: { ...headers, 'X-Trovia-Key': '0'.repeat(64) } });
    assert.strictEqual(wrong.status, 401, `${method} ${url} with a wrong secret`);
    if (url.startsWith('/api/prefs') && method === 'POST') continue;
    const own = await S.request(server.port, url, { method, body, headers });
    assert.ok([200, 302].includes(own.status), `${method} ${url} with the secret: ${own.status}`);
  }
  // Nothing the refused requests asked for was done.
  assert.deepStrictEqual((await S.request(server.port, '/api/prefs')).json.folders, [lib]);
  assert.strictEqual(execFileSync('id', ['-u', account.name], { encoding: 'utf8' }).trim(), String(account.uid));

  // Each run has its own secret: a clean stop removes it, the next start
  // makes another, and the old one opens nothing.
  await server.stop();
  assert.strictEqual(fs.existsSync(server.keyFile), false);
  const again = await S.startServer(t, { home: server.home, settings: { folders: [lib] } });
  assert.notStrictEqual(again.key, server.key);
  const old = await S.request(again.port, '/api/library', { auth: false, headers: { 'X-Trovia-Key': server.key } });
  assert.strictEqual(old.status, 401);
});

// Asks for a one-time token as the application does.
async function browserLink(server) {
  const link = await S.request(server.port, '/api/browser-link', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: {},
  });
  assert.strictEqual(link.status, 200);
  return { ...link.json, host: new URL(link.json.action).host };
}

// Posts a token as the application's page makes the browser do.
function postToken(server, token, { host, type = 'application/x-www-form-urlencoded', cookie } = {}) {
  return S.request(server.port, '/open', {
    method: 'POST', auth: false, body: `once=${token}`,
    headers: { Host: host, 'Content-Type': type, Origin: 'null', ...(cookie ? { Cookie: cookie } : {}) },
  });
}

test('a one-time token lets a plain browser in once, on its own host name, through an HttpOnly SameSite cookie', async (t) => {
  const server = await S.startServer(t);
  const link = await browserLink(server);
  assert.match(link.host, new RegExp(`^trovia-[0-9a-f]{32}\\.localhost:${server.port}$`));
  assert.strictEqual(link.action, `http://${link.host}/open`);
  assert.match(link.token, /^[0-9a-f]{64}$/);
  assert.strictEqual(link.url, `http://127.0.0.1:${server.port}/open`);
  assert.ok(!JSON.stringify(link).includes(server.key));
  // Neither the name nor the token is written where others read.
  const shared = fs.readFileSync(server.pidFile, 'utf8');
  assert.ok(!shared.includes(link.host.split(':')[0]) && !shared.includes(link.token));

  // Handed in anywhere but by a form post to the browser's name, the token
  // gives nothing (and stays good).
  const refused = [
    ['as a query', S.request(server.port, `/open?once=${link.token}`, { auth: false, headers: { Host: link.host } }), 401],
    ['on 127.0.0.1', postToken(server, link.token, { host: `127.0.0.1:${server.port}` }), 401],
    ['as JSON', postToken(server, link.token, { host: link.host, type: 'application/json' }), 415],
    ['to an unknown host', postToken(server, link.token, { host: `trovia-${'0'.repeat(32)}.localhost:${server.port}` }), 403],
  ];
  for (const [what, pending, status] of refused) {
    const res = await pending;
    assert.deepStrictEqual([res.status, res.headers['set-cookie']], [status, undefined], what);
  }

  const traded = await postToken(server, link.token, { host: link.host });
  assert.strictEqual(traded.status, 200);
  // The page moves on by itself: a redirect would lose the cookie, since
  // the post comes from a local file, another site to the browser.
  assert.match(traded.body.toString(), /<meta http-equiv="refresh" content="0;url=\/face\/index.html">/);
  const [cookie] = traded.headers['set-cookie'];
  assert.match(cookie, /^trovia_session=[0-9a-f]{64}; Path=\/; Max-Age=43200; HttpOnly; SameSite=Strict$/);
  assert.ok(!cookie.includes(server.key) && !cookie.includes(link.token));
  const session = cookie.split(';')[0];
  for (const url of ['/face/index.html', '/api/library', '/api/about']) {
    const res = await S.request(server.port, url, { auth: false, headers: { Host: link.host, Cookie: session } });
    assert.strictEqual(res.status, 200, url);
  }
  // The session is good on the browser's name only.
  for (const host of [`127.0.0.1:${server.port}`, `localhost:${server.port}`]) {
    const res = await S.request(server.port, '/api/library', { auth: false, headers: { Host: host, Cookie: session } });
    assert.strictEqual(res.status, 401, host);
  }
  // A browser with a session that opens the link again goes straight on.
  const again = await S.request(server.port, '/open', { auth: false, headers: { Host: link.host, Cookie: session } });
  assert.deepStrictEqual([again.status, again.headers.location], [302, '/face/index.html']);

  const cases = [
    ['the same token again', link.token],
    ['a made-up token', 'ab'.repeat(32)],
    ['no token', ''],
  ];
  for (const [what, token] of cases) {
    const res = await postToken(server, token, { host: link.host });
    assert.deepStrictEqual([res.status, res.headers['set-cookie']], [401, undefined], what);
  }
  const forged = await S.request(server.port, '/api/library', {
    auth: false, headers: { Host: link.host, Cookie: `trovia_session=${'0'.repeat(64)}` },
  });
  assert.strictEqual(forged.status, 401);

  // The next run has another name, and the session ended with this one.
  await server.stop();
  const next = await S.startServer(t, { home: server.home });
  const nextLink = await browserLink(next);
  assert.notStrictEqual(nextLink.host.split(':')[0], link.host.split(':')[0]);
  const stale = await S.request(next.port, '/api/library', {
    auth: false, headers: { Host: nextLink.host, Cookie: session },
  });
  assert.strictEqual(stale.status, 401);
});

test('browser sessions end when their lifetime is over', async (t) => {
  const server = await S.startServer(t, { env: { TROVIA_SESSION_TTL_MS: '1000' } });
  const link = await browserLink(server);
  const traded = await postToken(server, link.token, { host: link.host });
  const [cookie] = traded.headers['set-cookie'];
  assert.match(cookie, /; Max-Age=1;/);
  const library = () => S.request(server.port, '/api/library', {
    auth: false, headers: { Host: link.host, Cookie: cookie.split(';')[0] },
  });
  assert.strictEqual((await library()).status, 200);
  await S.waitFor('the session to end', async () => (await library()).status === 401);
});

// Runs the server with a pid folder set up by `prepare` (shell commands),
// in a mount namespace of its own with a private /var/tmp, so the
// machine's folder is never touched. Once it has announced itself (or it
// has ended) it is stopped. Gives its exit, standard error, what the
// pid folder then held and what is in its private folder.
async function runWithPidFolder(t, prepare, settings) {
  const home = S.tempDir(t, 'trovia-home-');
  const dataDir = path.join(home, 'data', 'Trovia', 'Server');
  if (settings !== undefined) {
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(path.join(dataDir, 'settings.json'), settings);
  }
  const script = `mount --make-rprivate / && mount -t tmpfs tmpfs /var/tmp && ${prepare} || exit 99
    "$1" -max-old-space-size=64 "$2" & pid=$!
    while kill -0 $pid 2>/dev/null && ! grep -qs "Posted com.trovia.ready" "$3/TroviaServer.log"; do sleep 0.05; done
    echo "left: $(ls -A /var/tmp/Trovia 2>&1 | tr '\n' ' ')"
    echo "private: $(ls -A "$3/private" 2>&1 | grep TroviaServer)"
    echo "folder: $(stat -c '%a %u' /var/tmp/Trovia)"
    kill -TERM $pid 2>/dev/null; wait $pid`;
  const child = spawn('unshare', ['--mount', 'sh', '-c', script, 'sh', S.SERVER, S.RUN_JS, dataDir], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data') }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((resolve) => child.on('exit', (c) => resolve(c)));
  let log = '';
  try { log = fs.readFileSync(path.join(dataDir, 'TroviaServer.log'), 'utf8'); } catch { /* none */ }
  return { code, out, err, log };
}

test('a pid folder that another account controls: the server runs on its private pid file and says why', async (t) => {
  const cases = [
    ['another account\'s shared folder', 'mkdir -m 1777 /var/tmp/Trovia && chown 4242 /var/tmp/Trovia', /a folder of uid 4242 with mode 1777/],
    ['another account\'s private folder', 'mkdir -m 0755 /var/tmp/Trovia && chown 4242:4242 /var/tmp/Trovia', /a folder of uid 4242 with mode 0755/],
    // What the link leads to is not swept either: a file of a temporary
    // name of this user's, of a process that has ended, stays.
    ['a link to a shared folder', 'mkdir -m 1777 /var/tmp/x && ln -s /var/tmp/x /var/tmp/Trovia && ' +
      'touch "/var/tmp/x/.TroviaServer.$(sh -c \'echo $$\').a1b2c3d4e5f6"', /is a symbolic link of uid 0/,
    /^\.TroviaServer\.\d+\.a1b2c3d4e5f6 $/],
  ];
  for (const [what, prepare, reason, left = /^$/] of cases) {
    const run = await runWithPidFolder(t, prepare, '{"folders": []}');
    assert.strictEqual(run.code, 0, `${what}: ${run.err}`);
    assert.strictEqual(run.err, '', what);
    assert.match(/^left: (.*)$/m.exec(run.out)[1], left, `${what}: nothing written in the pid folder, nothing removed`);
    assert.match(run.out, /^private: TroviaServer\.\d+$/m, what);
    assert.match(run.log, /WARN No pid file in the shared folder: The pid folder/, what);
    assert.match(run.log, reason, what);
    assert.match(run.log, /Posted com\.trovia\.ready/, what);
  }
  // An absent folder is made, shared like /tmp, and used.
  const made = await runWithPidFolder(t, 'true', '{"folders": []}');
  assert.strictEqual(made.code, 0, made.err);
  assert.match(made.out, /^folder: 1777 0$/m);
  assert.match(made.out, /^left: TroviaServer\.\d+ $/m);
});

test('pid files that another account planted for the next process ids do not stop a user\'s server', async (t) => {
  // The server runs as a user of its own (root may replace anyone's file in
  // the sticky folder), with a session bus of that user's.
  const attacker = S.addAccount(t, 'plant');
  const user = S.addAccount(t, 'user');
  const home = S.tempDir(t, 'trovia-home-');
  const dataDir = path.join(home, 'data', 'Trovia', 'Server');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'settings.json'), '{"folders": []}');
  execFileSync('chown', ['-R', `${user.uid}:${user.gid}`, home]);

  // The pid namespace of the test run hands out ids in order: the server's
  // is among the next few hundred.
  const first = Number(fs.readFileSync('/proc/sys/kernel/ns_last_pid', 'utf8')) + 1;
  const count = 400;
  execFileSync('setpriv', [`--reuid=${attacker.uid}`, `--regid=${attacker.gid}`, '--clear-groups', 'sh', '-c',
    `i=${first}; while [ $i -lt ${first + count} ]; do echo httpPort=1 > ${S.PID_DIR}/TroviaServer.$i; i=$((i+1)); done`],
  { cwd: '/' });
  t.after(() => {
    for (let i = first; i < first + count; i += 1) fs.rmSync(`${S.PID_DIR}/TroviaServer.${i}`, { force: true });
  });

  const child = spawn('setpriv', [`--reuid=${user.uid}`, `--regid=${user.gid}`, '--clear-groups',
    ...S.withOwnSessionBus([S.SERVER, '-max-old-space-size=64', S.RUN_JS])], {
    cwd: '/', env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data') }, stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  let pid = 0;
  t.after(async () => {
    if (pid) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    if (child.exitCode === null) child.kill('SIGKILL');
    await exited;
  });
  const privateDir = path.join(dataDir, 'private');
  const logFile = path.join(dataDir, 'TroviaServer.log');
  await S.waitFor('the ready notice', () => {
    if (child.exitCode !== null) throw new Error(`Server ended: ${stderr}`);
    return fs.existsSync(logFile) && fs.readFileSync(logFile, 'utf8').includes('Posted com.trovia.ready');
  });
  const name = fs.readdirSync(privateDir).find((n) => /^TroviaServer\.\d+$/.test(n));
  pid = Number(name.split('.')[1]);
  assert.ok(pid >= first && pid < first + count, `pid ${pid} among the planted ${first}..${first + count - 1}`);

  // The planted file is left as it was; the server runs and says why it
  // does without the shared file; its private one names its port.
  const planted = path.join(S.PID_DIR, `TroviaServer.${pid}`);
  assert.strictEqual(fs.statSync(planted).uid, attacker.uid);
  assert.strictEqual(fs.readFileSync(planted, 'utf8'), 'httpPort=1\n');
  assert.match(fs.readFileSync(logFile, 'utf8'), /No pid file in the shared folder: .* is taken by another account/);
  const own = fs.statSync(path.join(privateDir, name));
  assert.deepStrictEqual([own.uid, own.mode & 0o777], [user.uid, 0o600]);
  const port = Number(S.readIni(path.join(privateDir, name)).httpPort);
  const key = fs.readFileSync(path.join(privateDir, 'access-key'), 'utf8').trim();
  const res = await S.request(port, '/api/library', { auth: false, headers: { 'X-Trovia-Key': key } });
  assert.strictEqual(res.status, 200);

  process.kill(pid, 'SIGTERM');
  await S.waitFor('the server to end', () => !fs.existsSync(`/proc/${pid}`) || fs.readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z'));
  assert.strictEqual(fs.existsSync(path.join(privateDir, name)), false);
  assert.strictEqual(fs.statSync(planted).uid, attacker.uid);
});
