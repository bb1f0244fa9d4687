'use strict';
// The library: listings, thumbnails for a folder of mixed files, paths
// outside the library, files that vanish, and a folder of 10,000 files.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const S = require('./support');

const isJpeg = (b) => b[0] === 0xff && b[1] === 0xd8;

test('a mixed folder is listed and every entry gets a thumbnail', async (t) => {
  const lib = S.makeMixedFolder(S.tempDir(t));
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const list = await S.request(server.port, `/api/list?path=${S.q(lib)}`);
  assert.strictEqual(list.status, 200);
  assert.strictEqual(list.json.parent, null);
  // Folders first, then names in natural order; hidden files left out.
  assert.deepStrictEqual(list.json.entries.map((e) => [e.name, e.kind]), [
    ['Holidays', 'folder'], ['green 2.png', 'image'], ['green 10.png', 'image'],
    ['notes.txt', 'file'], ['red.png', 'image'], ['report.pdf', 'pdf'],
  ]);
  const thumbs = {};
  for (const e of list.json.entries) {
    const res = await S.request(server.port, `/api/thumb?path=${S.q(e.path)}`);
    assert.strictEqual(res.status, 200, e.name);
    thumbs[e.name] = res;
    if (res.headers['content-type'] === 'image/jpeg') assert.ok(isJpeg(res.body), e.name);
    else assert.match(res.body.toString('utf8'), /^<svg /, e.name);
  }
  const commands = (await S.request(server.port, '/api/about')).json.commands;
  if (commands.minfo && commands.scale) {
    // A full agent: images and PDF pages are real thumbnails, shape kept,
    // no side longer than the thumbnail size.
    const shapes = { 'red.png': 120 / 80, 'green 2.png': 40 / 90, 'green 10.png': 90 / 40, 'report.pdf': 300 / 400 };
    for (const [name, ratio] of Object.entries(shapes)) {
      const size = S.jpegSize(thumbs[name].body);
      assert.ok(size, `${name} is a JPEG`);
      assert.ok(size.width <= 256 && size.height <= 256, `${name} ${size.width}x${size.height}`);
      assert.ok(Math.abs(size.width / size.height - ratio) < 0.1, `${name} keeps its shape`);
    }
  }
  // A page of a document by its index; bad indexes are refused.
  const pdf = path.join(lib, 'report.pdf');
  const page2 = await S.request(server.port, `/api/view?path=${S.q(pdf)}&index=1`);
  assert.strictEqual(page2.status, 200);
  if (commands.scale) assert.ok(S.jpegSize(page2.body), 'page 2 is rendered');
  for (const bad of ['-1', 'x', '']) {
    assert.strictEqual((await S.request(server.port, `/api/view?path=${S.q(pdf)}&index=${bad}`)).status, 400, bad);
  }
  const made = Object.values(thumbs).filter((r) => r.headers['content-type'] === 'image/jpeg');
  const files = fs.readdirSync(path.join(server.dataDir, 'thumbs'), { recursive: true }).filter((f) => f.endsWith('.jpg'));
  assert.ok(files.length >= made.length, 'thumbnails are kept in the cache under the data folder');
  if (made.length === 0) {
    // An agent without minfo or scale: placeholders say so.
    assert.match(thumbs['red.png'].headers['x-trovia-placeholder'], /not available/);
  }

  // A subfolder knows its parent; the background run reports progress.
  const sub = await S.request(server.port, `/api/list?path=${S.q(path.join(lib, 'Holidays'))}`);
  assert.strictEqual(sub.json.parent, fs.realpathSync(lib));
  await S.waitFor('the thumbnail run', async () => {
    const p = (await S.request(server.port, '/api/progress')).json;
    return p.folder === fs.realpathSync(path.join(lib, 'Holidays')) && !p.running && p.done === 1;
  });
  const info = await S.request(server.port, `/api/minfo?path=${S.q(path.join(lib, 'red.png'))}`);
  assert.strictEqual(info.status, 200);
  if (info.json.available) {
    assert.strictEqual(info.json.info.fsize, fs.statSync(path.join(lib, 'red.png')).size);
  }
});

test('paths outside the library folders are refused', async (t) => {
  const base = S.tempDir(t);
  const lib = path.join(base, 'lib');
  const outside = path.join(base, 'private');
  fs.mkdirSync(lib);
  fs.mkdirSync(outside);
  fs.writeFileSync(path.join(outside, 'secret.png'), S.makePng(10, 10));
  fs.writeFileSync(path.join(lib, 'ok.png'), S.makePng(10, 10));
  fs.symlinkSync(path.join(outside, 'secret.png'), path.join(lib, 'link.png'));
  fs.symlinkSync(outside, path.join(lib, 'door'));
  fs.mkdirSync(`${lib}-twin`);
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const cases = [
    [path.join(outside, 'secret.png'), 403],
    [`${lib}/../private/secret.png`, 400],
    [`${lib}/./ok.png`, 400],
    [`${lib}//ok.png`, 400],
    [path.join(lib, 'link.png'), 403],
    [path.join(lib, 'door', 'secret.png'), 403],
    [`${lib}-twin`, 403],
    ['/etc/passwd', 403],
    ['ok.png', 400],
    ['', 400],
    [path.join(lib, 'missing.png'), 404],
  ];
  for (const [p, status] of cases) {
    for (const api of ['thumb', 'view', 'minfo', 'list']) {
      const res = await S.request(server.port, `/api/${api}?path=${S.q(p)}`);
      assert.strictEqual(res.status, status, `${api} ${p}`);
    }
  }
  assert.strictEqual((await S.request(server.port, '/api/thumb')).status, 400);
  // Links that lead out are not even listed.
  const list = await S.request(server.port, `/api/list?path=${S.q(lib)}`);
  assert.deepStrictEqual(list.json.entries.map((e) => e.name), ['ok.png']);
  // A trailing slash names the folder itself.
  assert.strictEqual((await S.request(server.port, `/api/list?path=${S.q(`${lib}/`)}`)).status, 200);
});

test('files that vanish between listing and thumbnailing', async (t) => {
  const lib = S.tempDir(t);
  for (let i = 0; i < 30; i += 1) fs.writeFileSync(path.join(lib, `img${i}.png`), S.makePng(32, 32));
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const list = await S.request(server.port, `/api/list?path=${S.q(lib)}`);
  assert.strictEqual(list.json.total, 30);
  for (let i = 0; i < 30; i += 2) fs.unlinkSync(path.join(lib, `img${i}.png`));
  for (const e of list.json.entries) {
    const res = await S.request(server.port, `/api/thumb?path=${S.q(e.path)}`);
    const n = Number(/img(\d+)/.exec(e.name)[1]);
    assert.strictEqual(res.status, n % 2 === 0 ? 404 : 200, e.name);
  }
  // The background run finishes over the gaps, and the server still works.
  await S.waitFor('the run', async () => !(await S.request(server.port, '/api/progress')).json.running);
  const again = await S.request(server.port, `/api/list?path=${S.q(lib)}`);
  assert.strictEqual(again.json.total, 15);
});

test('a folder of 10,000 files is listed in pages', async (t) => {
  const lib = S.tempDir(t);
  const png = S.makePng(16, 16);
  for (let i = 0; i < 10000; i += 1) fs.writeFileSync(path.join(lib, `p${String(i).padStart(5, '0')}.png`), png);
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const first = await S.request(server.port, `/api/list?path=${S.q(lib)}&offset=0&limit=200`);
  assert.strictEqual(first.status, 200);
  assert.strictEqual(first.json.total, 10000);
  assert.strictEqual(first.json.entries.length, 200);
  assert.strictEqual(first.json.entries[0].name, 'p00000.png');
  const last = await S.request(server.port, `/api/list?path=${S.q(lib)}&offset=9900&limit=500`);
  assert.strictEqual(last.json.entries.length, 100);
  assert.strictEqual(last.json.entries[99].name, 'p09999.png');
  // The first thumbnails come while the background run goes on.
  const thumb = await S.request(server.port, `/api/thumb?path=${S.q(first.json.entries[0].path)}`);
  assert.strictEqual(thumb.status, 200);
  const p = (await S.request(server.port, '/api/progress')).json;
  assert.strictEqual(p.total, 10000);
  assert.strictEqual(p.folder, fs.realpathSync(lib));
  // SIGTERM in the middle of the run still ends cleanly.
  assert.strictEqual((await server.stop()).code, 0);
  assert.strictEqual(fs.existsSync(server.pidFile), false);
});

test('the thumbnail cache is kept under its limit, least recently used first', async (t) => {
  const lib = S.tempDir(t);
  const home = S.tempDir(t, 'trovia-home-');
  const thumbs = path.join(home, 'data', 'Trovia', 'Server', 'thumbs', 'ab');
  fs.mkdirSync(thumbs, { recursive: true });
  const day = 86400;
  const now = Date.now() / 1000;
  const make = (name, bytes, ageDays) => {
    const file = path.join(thumbs, name);
    fs.writeFileSync(file, Buffer.alloc(bytes));
    fs.utimesSync(file, now - ageDays * day, now - ageDays * day);
    return file;
  };
  const old = [1, 2, 3].map((i) => make(`old${i}.jpg`, 400000, 30 + i));
  const recent = make('recent.jpg', 400000, 0);
  const stale = make('x.jpg.1.2.tmp', 10, 1);
  const server = await S.startServer(t, { home, settings: { folders: [lib], cacheMB: 1 } });
  await S.waitFor('the pruning', () => /Thumbnail cache pruned/.test(fs.readFileSync(server.logFile, 'utf8')));
  assert.strictEqual(fs.existsSync(recent), true);
  assert.strictEqual(fs.existsSync(stale), false);
  const left = old.filter((f) => fs.existsSync(f));
  // 1.6 MB down to four fifths of 1 MiB: the two oldest go.
  assert.deepStrictEqual(left, [old[0]]);
});
