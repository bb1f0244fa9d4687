'use strict';
// Only the server's own user gets in: every request needs the user's
// secret (the application's header) or a browser session from a one-time
// link; another account gets 401 and nothing done. A pid folder that
// another account controls stops the server before it writes anything.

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
  ];
}

// A second local account, removed again when the test ends.
function addAccount(t) {
  const name = `trovia-probe-${process.pid}`;
  execFileSync('useradd', ['--system', '--no-create-home', '--shell', '/usr/sbin/nologin', name]);
  t.after(() => execFileSync('userdel', [name]));
  const uid = Number(execFileSync('id', ['-u', name], { encoding: 'utf8' }));
  const gid = Number(execFileSync('id', ['-g', name], { encoding: 'utf8' }));
  return { name, uid, gid };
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

  const account = addAccount(t);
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

  // A restarted server keeps the secret, so an application that stays
  // open (or one that adopts a running server) still matches.
  await server.stop();
  const again = await S.startServer(t, { home: server.home, settings: { folders: [lib] } });
  assert.strictEqual(again.key, server.key);
});

test('a one-time link lets a plain browser in once, through an HttpOnly SameSite cookie', async (t) => {
  const server = await S.startServer(t);
  const link = await S.request(server.port, '/api/browser-link', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: {},
  });
  assert.strictEqual(link.status, 200);
  const url = new URL(link.json.url);
  assert.strictEqual(url.origin, `http://127.0.0.1:${server.port}`);
  const target = url.pathname + url.search;
  assert.ok(!target.includes(server.key));

  const traded = await S.request(server.port, target, { auth: false });
  assert.strictEqual(traded.status, 302);
  assert.strictEqual(traded.headers.location, '/face/index.html');
  const [cookie] = traded.headers['set-cookie'];
  assert.match(cookie, /; HttpOnly/);
  assert.match(cookie, /; SameSite=Strict/);
  assert.ok(!cookie.includes(server.key));
  const session = cookie.split(';')[0];
  for (const url2 of ['/face/index.html', '/api/library', '/api/about']) {
    assert.strictEqual((await S.request(server.port, url2, { auth: false, headers: { Cookie: session } })).status, 200, url2);
  }
  const cases = [
    ['the same link again', target],
    ['a made-up link', `/open?once=${'ab'.repeat(32)}`],
    ['no token', '/open'],
  ];
  for (const [what, url3] of cases) {
    const res = await S.request(server.port, url3, { auth: false });
    assert.deepStrictEqual([res.status, res.headers['set-cookie']], [401, undefined], what);
  }
  const forged = await S.request(server.port, '/api/library', { auth: false, headers: { Cookie: 'trovia_session=00' } });
  assert.strictEqual(forged.status, 401);
});

// Runs the server with a pid folder set up by `prepare` (shell commands),
// in a mount namespace of its own with a private /var/tmp, so the
// machine's folder is never touched. Gives its exit, standard error, what
// the pid folder then holds and what the server wrote to its home.
async function runWithPidFolder(t, prepare, settings) {
  const home = S.tempDir(t, 'trovia-home-');
  if (settings !== undefined) {
    fs.mkdirSync(path.join(home, 'data', 'Trovia', 'Server'), { recursive: true });
    fs.writeFileSync(path.join(home, 'data', 'Trovia', 'Server', 'settings.json'), settings);
  }
  const script = `mount --make-rprivate / && mount -t tmpfs tmpfs /var/tmp && ${prepare} || exit 99
    "$1" -max-old-space-size=64 "$2"; code=$?
    echo "left: $(ls -A /var/tmp/Trovia 2>&1 | tr '\n' ' ')"
    echo "folder: $(stat -c '%a %u' /var/tmp/Trovia)"; exit $code`;
  const child = spawn('unshare', ['--mount', 'sh', '-c', script, 'sh', S.SERVER, S.RUN_JS], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data') }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((resolve) => child.on('exit', (c) => resolve(c)));
  const written = [];
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir)) {
      const file = path.join(dir, name);
      if (fs.statSync(file).isDirectory()) walk(file); else written.push(path.relative(home, file));
    }
  };
  walk(home);
  return { code, out, err, written };
}

test('a pid folder that another account controls: the server says why and ends, writing nothing', async (t) => {
  const cases = [
    ['another account\'s shared folder', 'mkdir -m 1777 /var/tmp/Trovia && chown 4242 /var/tmp/Trovia', /a folder of uid 4242 with mode 1777/],
    ['another account\'s private folder', 'mkdir -m 0755 /var/tmp/Trovia && chown 4242:4242 /var/tmp/Trovia', /a folder of uid 4242 with mode 0755/],
    ['a link to a shared folder', 'mkdir -m 1777 /var/tmp/x && ln -s /var/tmp/x /var/tmp/Trovia', /is a symbolic link of uid 0/],
  ];
  for (const [what, prepare, reason] of cases) {
    const run = await runWithPidFolder(t, prepare);
    assert.strictEqual(run.code, 1, `${what}: ${run.err}`);
    assert.match(run.err, reason, what);
    assert.match(run.err, /it must be a folder of root with mode 1777/, what);
    assert.strictEqual(run.err.trim().split('\n').length, 1, what);
    assert.match(run.out, /^left: $/m, `${what}: nothing in the pid folder`);
    assert.deepStrictEqual(run.written, [], `${what}: no log, settings or secret`);
  }
  // An absent folder is made, shared like /tmp (the server then stops on
  // its broken settings).
  const made = await runWithPidFolder(t, 'true', '{');
  assert.strictEqual(made.code, 1);
  assert.match(made.err, /is not valid JSON/);
  assert.match(made.out, /^folder: 1777 0$/m);
});
