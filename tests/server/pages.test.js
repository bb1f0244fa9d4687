'use strict';
// Every page the application opens, the API the pages use, and what a
// request from somewhere else is refused.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const S = require('./support');

test('pages and their files are served', async (t) => {
  const server = await S.startServer(t);
  for (const page of ['index', 'prefs', 'minfo', 'about']) {
    const res = await S.request(server.port, `/face/${page}.html`);
    assert.strictEqual(res.status, 200, page);
    assert.match(res.headers['content-type'], /^text\/html/);
    const html = res.body.toString('utf8');
    // Each file a page links is served too.
    for (const [, ref] of html.matchAll(/(?:src|href)="([a-z]+\.(?:js|css))"/g)) {
      const file = await S.request(server.port, `/face/${ref}`);
      assert.strictEqual(file.status, 200, `${page} needs ${ref}`);
    }
  }
  const root = await S.request(server.port, '/');
  assert.strictEqual(root.status, 302);
  assert.strictEqual(root.headers.location, '/face/index.html');
  assert.strictEqual((await S.request(server.port, '/face/nothing.html')).status, 404);
  assert.strictEqual((await S.request(server.port, '/face/index.html', { method: 'DELETE' })).status, 405);

  const about = await S.request(server.port, '/api/about');
  assert.strictEqual(about.status, 200);
  assert.strictEqual(about.json.pid, server.child.pid);
  assert.strictEqual(about.json.port, server.port);
  assert.strictEqual(about.json.logFile, server.logFile);
  assert.strictEqual(about.json.commands.help, 'Help on commands');
  // sysinfo is shown when the agent has it, and its absence is reported.
  assert.ok(about.json.sysinfo !== null || about.json.sysinfoError === 'Command not found');
});

test('URL paths that climb or hide separators are refused', async (t) => {
  const server = await S.startServer(t);
  const cases = [
    ['/face/../run.js', 400],
    ['/face/..%2frun.js', 400],
    ['/face/%2e%2e/app/run.js', 400],
    ['/face/x%2F..%2F..%2Fetc%2Fpasswd', 400],
    ['/face/..%5capp%5crun.js', 400],
    ['/face/./index.html', 400],
    ['/face/index.html%00.js', 400],
    ['/face/%E0%A4%A', 400],
    ['/app/run.js', 404],
  ];
  for (const [url, status] of cases) {
    assert.strictEqual((await S.request(server.port, url)).status, status, url);
  }
});

test('requests for another host or changes from a foreign page are refused', async (t) => {
  const dir = S.tempDir(t);
  const server = await S.startServer(t, { settings: { folders: [dir] } });
  const p = server.port;
  assert.strictEqual((await S.request(p, '/api/prefs', { headers: { Host: 'evil.example' } })).status, 403);
  assert.strictEqual((await S.request(p, '/api/prefs', { headers: { Host: `localhost:${p}` } })).status, 200);
  const post = (headers, body) => S.request(p, '/api/prefs', { method: 'POST', headers, body });
  const json = { 'Content-Type': 'application/json' };
  assert.strictEqual((await post({ 'Content-Type': 'text/plain' }, { folders: [] })).status, 415);
  assert.strictEqual((await post({ ...json, Origin: 'http://evil.example' }, { folders: [] })).status, 403);
  assert.strictEqual((await post(json, '{"folders":')).status, 400);
  assert.strictEqual((await post(json, { folders: 'x' })).status, 400);
  assert.strictEqual((await post(json, { folders: ['relative/dir'] })).status, 400);
  assert.strictEqual((await post(json, { folders: [path.join(dir, 'missing')] })).status, 400);
  assert.strictEqual((await post(json, { folders: ['/'.repeat(70 * 1024)] })).status, 413);
  // Nothing of the refused requests was stored.
  assert.deepStrictEqual((await S.request(p, '/api/prefs')).json.folders, [dir]);

  const other = S.tempDir(t);
  const ok = await post({ ...json, Origin: `http://127.0.0.1:${p}` }, { folders: [other, dir] });
  assert.strictEqual(ok.status, 200);
  assert.deepStrictEqual(ok.json.folders, [other, dir]);
  const stored = JSON.parse(fs.readFileSync(path.join(server.dataDir, 'settings.json'), 'utf8'));
  assert.deepStrictEqual(stored.folders, [other, dir]);
  const lib = await S.request(p, '/api/library');
  assert.deepStrictEqual(lib.json.folders.map((f) => f.path), [other, dir]);
});

test('a first start asks for the library: the user\'s folders that exist are offered, and the choice is kept', async (t) => {
  const home = S.tempDir(t, 'trovia-home-');
  // Pictures and documents where the XDG settings put them, music where a
  // home has it without them, and no videos folder at all.
  fs.mkdirSync(path.join(home, '.config'));
  fs.writeFileSync(path.join(home, '.config', 'user-dirs.dirs'),
    'XDG_PICTURES_DIR="$HOME/Bilder"\nXDG_DOCUMENTS_DIR="$HOME/Papers"\nXDG_VIDEOS_DIR="$HOME/Filme"\n');
  for (const dir of ['Bilder', 'Papers', 'Music', 'Videos']) fs.mkdirSync(path.join(home, dir));
  const env = { XDG_CONFIG_HOME: path.join(home, '.config') };
  const first = await S.startServer(t, { home, settings: null, env });
  const lib = await S.request(first.port, '/api/library');
  assert.deepStrictEqual(lib.json, { folders: [], chosen: false }, 'nothing chosen for the person');
  const offered = (await S.request(first.port, '/api/user-folders')).json.folders;
  assert.deepStrictEqual(offered, [
    { path: path.join(home, 'Bilder'), name: 'Bilder', kind: 'image' },
    { path: path.join(home, 'Music'), name: 'Music', kind: 'audio' },
    { path: path.join(home, 'Papers'), name: 'Papers', kind: 'document' },
  ], 'the configured videos folder does not exist: ~/Videos is not offered in its place');
  const choose = await S.request(first.port, '/api/prefs', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: { folders: [path.join(home, 'Bilder'), path.join(home, 'Papers')] },
  });
  assert.strictEqual(choose.status, 200);
  assert.strictEqual(choose.json.foldersChosen, true);
  assert.strictEqual((await first.stop()).code, 0);

  // The next start has the choice, and does not ask again.
  const next = await S.startServer(t, { home, settings: null, env });
  assert.deepStrictEqual((await S.request(next.port, '/api/library')).json,
    { folders: ['Bilder', 'Papers'].map((n) => ({ path: path.join(home, n), name: n, exists: true })), chosen: true });
  // Settings of an earlier version, without the mark, had their folders chosen.
  const older = await S.startServer(t, { settings: { folders: [] } });
  assert.strictEqual((await S.request(older.port, '/api/library')).json.chosen, true);
});

test('the run user is relayed through the agent, and bad names are refused', async (t) => {
  const server = await S.startServer(t);
  const post = (body) => S.request(server.port, '/api/runuser', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body,
  });
  for (const bad of ['', 'a b', '../root', 'x'.repeat(40), 42]) {
    assert.strictEqual((await post({ userName: bad })).status, 400, String(bad));
  }
  const res = await post({ userName: 'alice' });
  assert.strictEqual(res.status, 200);
  // Either the agent posted it, or it says it cannot yet: never a failure page.
  assert.ok(res.json.sent === true || res.json.available === false, JSON.stringify(res.json));
});

test('preferences that cannot be saved (a full disk) answer an error and change nothing', async (t) => {
  const home = S.tempDir(t, 'trovia-home-');
  const dataDir = path.join(home, 'data', 'Trovia', 'Server');
  const disk = S.tinyDisk(t, dataDir, '512k');
  const old = S.tempDir(t);
  const added = S.tempDir(t);
  fs.writeFileSync(path.join(added, 'new.png'), S.makePng(8, 8));
  const server = await S.startServer(t, { home, settings: { folders: [old] } });
  const settingsFile = path.join(dataDir, 'settings.json');
  const before = fs.readFileSync(settingsFile, 'utf8');
  const save = (folders) => S.request(server.port, '/api/prefs', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: { folders },
  });

  disk.fill();
  const failed = await save([old, added]);
  assert.strictEqual(failed.status, 500);
  assert.match(failed.json.error, /cannot be saved: ENOSPC/);
  assert.deepStrictEqual((await S.request(server.port, '/api/prefs')).json.folders, [old]);
  assert.deepStrictEqual((await S.request(server.port, '/api/library')).json.folders.map((f) => f.path), [old]);
  assert.strictEqual((await S.request(server.port, `/api/list?path=${S.q(added)}`)).status, 403);
  assert.strictEqual(fs.readFileSync(settingsFile, 'utf8'), before);
  assert.deepStrictEqual(fs.readdirSync(dataDir).filter((n) => n.startsWith('.settings.json.')), [], 'no temporary file left');

  // With room again the same change is saved and used.
  disk.empty();
  assert.strictEqual((await save([old, added])).status, 200);
  assert.deepStrictEqual((await S.request(server.port, '/api/prefs')).json.folders, [old, added]);
  assert.strictEqual((await S.request(server.port, `/api/list?path=${S.q(added)}`)).status, 200);
  assert.deepStrictEqual(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).folders, [old, added]);
  assert.strictEqual((await server.stop()).code, 0);
});

test('pages may load only the server\'s own files, post forms only to it and have no <base>; other answers may do nothing', async (t) => {
  const lib = S.tempDir(t);
  fs.writeFileSync(path.join(lib, 'red.png'), S.makePng(20, 10));
  fs.writeFileSync(path.join(lib, 'claims.gif'), S.claimingGif());
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  for (const page of ['index', 'prefs', 'minfo', 'about']) {
    const policy = (await S.request(server.port, `/face/${page}.html`)).headers['content-security-policy'];
    const rules = new Map(policy.split(';').map((r) => r.trim().split(/\s+/)).map(([k, ...v]) => [k, v.join(' ')]));
    assert.deepStrictEqual([rules.get('default-src'), rules.get('base-uri'), rules.get('form-action'), rules.get('object-src')],
      ["'self'", "'none'", "'self'", "'none'"], page);
  }
  const others = [
    ['/api/library', {}, 'application/json'],
    [`/api/thumb?path=${S.q(path.join(lib, 'claims.gif'))}`, {}, 'image/svg+xml'],
    [`/api/thumb?path=${S.q(path.join(lib, 'red.png'))}`, {}, 'image/jpeg'],
    ['/face/common.js', {}, 'text/javascript'],
    ['/face/common.css', {}, 'text/css'],
    ['/api/nothing', {}, 'application/json'],
    ['/', {}, undefined],
    ['/api/library', { auth: false }, undefined],
  ];
  for (const [url, options, type] of others) {
    const res = await S.request(server.port, url, options);
    assert.strictEqual(res.headers['content-security-policy'], "default-src 'none'", url);
    if (type) assert.ok(res.headers['content-type'].startsWith(type), `${url}: ${res.headers['content-type']}`);
  }
});

test('the sort of each folder is kept in the settings, the newest choices only, and nothing else is taken', async (t) => {
  const { FOLDER_SORTS_MAX } = require('../../server/app/lib/config');
  const lib = S.tempDir(t);
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const post = (body) => S.request(server.port, '/api/sort', { method: 'POST', body: JSON.stringify(body),
    headers: { 'Content-Type': 'application/json' } });
  assert.deepStrictEqual((await S.request(server.port, `/api/sort?path=${S.q(lib)}`)).json, { sort: 'name', order: 'asc' });
  // A name that is not UTF-8 is a folder like any other.
  const latin = `${lib}/caf\udce9`;
  assert.strictEqual((await post({ path: latin, sort: 'taken', order: 'desc' })).status, 200);
  assert.deepStrictEqual((await S.request(server.port, `/api/sort?path=${S.q(lib)}/caf%E9`)).json, { sort: 'taken', order: 'desc' });
  for (let i = 0; i < FOLDER_SORTS_MAX + 2; i += 1) {
    assert.strictEqual((await post({ path: `${lib}/f${i}`, sort: 'size', order: i % 2 ? 'asc' : 'desc' })).status, 200);
  }
  // The oldest choices went; the list stays within its bound.
  const kept = JSON.parse(fs.readFileSync(path.join(server.dataDir, 'settings.json'), 'utf8')).folderSorts;
  assert.strictEqual(kept.length, FOLDER_SORTS_MAX);
  assert.deepStrictEqual(kept[kept.length - 1], [`${lib}/f${FOLDER_SORTS_MAX + 1}`, 'size', 'asc']);
  assert.deepStrictEqual((await S.request(server.port, `/api/sort?path=${S.q(lib)}/caf%E9`)).json, { sort: 'name', order: 'asc' });
  for (const [body, why] of [[{ path: lib, sort: 'colour', order: 'asc' }, 'sort'], [{ path: 'here', sort: 'name', order: 'asc' }, 'path'],
    [{ path: lib, sort: 'name', order: 'up' }, 'order'], [{ path: `${lib}/${'x'.repeat(5000)}`, sort: 'name', order: 'asc' }, 'path'],
    [{ path: `${lib}\0`, sort: 'name', order: 'asc' }, 'path'], [[], 'path']]) {
    const res = await post(body);
    assert.strictEqual(res.status, 400, JSON.stringify(body).slice(0, 80));
    assert.match(res.json.error, new RegExp(why));
  }
  assert.strictEqual((await S.request(server.port, '/api/sort')).status, 400);
  // The next start knows them.
  await server.stop();
  const again = await S.startServer(t, { home: server.home, settings: null });
  assert.deepStrictEqual((await S.request(again.port, `/api/sort?path=${S.q(`${lib}/f${FOLDER_SORTS_MAX + 1}`)}`)).json, { sort: 'size', order: 'asc' });
});
