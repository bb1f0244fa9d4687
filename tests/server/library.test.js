'use strict';
// The library: listings, thumbnails for a folder of mixed files, paths
// outside the library, files that vanish, a folder of 10,000 files, names
// that are not UTF-8 and videos.

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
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
  // A sharper view for a zoomed page: `size` up to 16384 px on the longer
  // side, and never more pixels than a 4096 px square.
  const sharp = await S.request(server.port, `/api/view?path=${S.q(pdf)}&index=1&size=2048`);
  assert.strictEqual(sharp.status, 200);
  if (commands.scale) assert.strictEqual(S.jpegSize(sharp.body).height, 2048, 'the page drawn at the size asked');
  const largest = await S.request(server.port, `/api/view?path=${S.q(pdf)}&index=1&size=16384`);
  if (commands.scale) {
    const { width, height } = S.jpegSize(largest.body);
    assert.ok(height > 4096 && width * height <= 4096 * 4096, `bounded by its pixels: ${width}x${height}`);
  }
  for (const bad of ['0', '16385', '99999', '1e3', '-5', 'big', '']) {
    assert.strictEqual((await S.request(server.port, `/api/view?path=${S.q(pdf)}&size=${bad}`)).status, 400, `size ${bad}`);
  }
  if (commands.scale) {
    // A view of megabytes (noise does not compress) comes whole, in
    // pieces, at the picture's own size: never enlarged.
    const noise = path.join(lib, 'noise.png');
    fs.writeFileSync(noise, S.noisePng(3000, 2000));
    const big = await S.request(server.port, `/api/view?path=${S.q(noise)}&size=4096`);
    assert.strictEqual(big.status, 200);
    assert.ok(big.body.length > 1024 * 1024, `a large view: ${big.body.length} bytes`);
    assert.strictEqual(Number(big.headers['content-length']), big.body.length);
    assert.deepStrictEqual(S.jpegSize(big.body), { width: 3000, height: 2000 });
    assert.deepStrictEqual(big.body.subarray(-2), Buffer.from([0xff, 0xd9]), 'the JPEG ends whole');
    // A part of a picture at a scale; one past its edge, of a page, or
    // larger than a view is refused, never shown as an icon.
    const part = (p, q) => S.request(server.port, `/api/view?path=${S.q(p)}&${q}`);
    const piece = await part(noise, 'size=3000&x=1000&y=500&w=300&h=200');
    assert.strictEqual(piece.headers['content-type'], 'image/jpeg', piece.headers['x-trovia-placeholder']);
    assert.deepStrictEqual(S.jpegSize(piece.body), { width: 300, height: 200 });
    for (const [p, q, status] of [[noise, 'size=1500&x=0&y=1100&w=10&h=10', 404], [noise, 'size=6000&x=0&y=0&w=10&h=10', 404],
      [pdf, 'size=1000&x=0&y=0&w=10&h=10', 404], [noise, 'size=3000&x=0&y=0&w=5000&h=5000', 400],
      [noise, 'size=3000&x=-1&y=0&w=10&h=10', 400], [noise, 'x=0&y=0&w=10&h=10', 400]]) {
      assert.strictEqual((await part(p, q)).status, status, q);
    }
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
    for (const api of ['thumb', 'view', 'minfo', 'list', 'file']) {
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

test('once the agent has described a file, each further thumbnail of it is one agent request', async (t) => {
  const lib = S.tempDir(t);
  const work = S.tempDir(t);
  const file = path.join(lib, 'wide.png');
  fs.writeFileSync(file, S.makePng(600, 300));
  const server = await S.startServer(t, { settings: { folders: [lib] }, env: S.proxyAgentEnv(work) });
  const traced = () => fs.readFileSync(path.join(work, 'trace.txt'), 'utf8').split('\n').filter((n) => n === 'minfo' || n === 'scale');
  const thumbsDir = path.join(server.dataDir, 'thumbs');
  const steps = [
    // what is done, the thumbnail's size, the agent requests it takes
    ['thumb', () => {}, { width: 256, height: 128 }, ['minfo', 'scale']],
    ['view', () => {}, { width: 600, height: 300 }, ['scale']],
    ['thumb', () => {
      for (const f of fs.readdirSync(thumbsDir, { recursive: true })) if (f.endsWith('.jpg')) fs.rmSync(path.join(thumbsDir, f));
    }, { width: 256, height: 128 }, ['scale']],
    ['thumb', () => {
      const later = new Date(Date.now() + 60000);
      fs.utimesSync(file, later, later);
    }, { width: 256, height: 128 }, ['minfo', 'scale']],
  ];
  for (const [api, before, size, requests] of steps) {
    before();
    const seen = traced().length;
    const res = await S.request(server.port, `/api/${api}?path=${S.q(file)}`);
    assert.deepStrictEqual(S.jpegSize(res.body), size, api);
    assert.deepStrictEqual(traced().slice(seen), requests, api);
  }
});

test('a page\'s thumbnails go ahead of the background run, in the order asked; one nobody waits for is not made', async (t) => {
  const lib = S.tempDir(t);
  const other = S.tempDir(t);
  const work = S.tempDir(t);
  // The run begins with two files whose requests the stand-in agent holds
  // back (the run has two under way for its one agent: whichever reaches
  // the agent first is held there, the other waits).
  const holds = ['000 hold.png', '001 hold.png'];
  for (const h of holds) fs.writeFileSync(path.join(lib, h), S.makePng(40, 30));
  for (let i = 1; i <= 30; i += 1) fs.writeFileSync(path.join(lib, `f${String(i).padStart(2, '0')}.png`), S.makePng(40, 30));
  fs.writeFileSync(path.join(other, 'elsewhere.png'), S.makePng(40, 30));
  const holdMark = path.join(work, 'hold');
  fs.writeFileSync(holdMark, '');
  const server = await S.startServer(t, {
    settings: { folders: [lib, other], agents: 1 }, env: S.proxyAgentEnv(work, { HOLD_MARK: holdMark, TRACE_ARGS: '1' }),
  });
  const trace = () => fs.readFileSync(path.join(work, 'trace.txt'), 'utf8').trim().split('\n')
    .filter((l) => /^(minfo|scale) /.test(l));
  const waiting = async (n) => S.waitFor(`${n} waiting`, async () => (await S.request(server.port, '/api/progress')).json.waiting === n);
  const thumbUrl = (p) => `/api/thumb?path=${S.q(path.isAbsolute(p) ? p : path.join(lib, p))}`;
  // A page's request that it gives up once the server has queued its work.
  const abandoned = async (p, n) => {
    const http = require('node:http');
    const req = http.get({ host: '127.0.0.1', port: server.port, path: thumbUrl(p), headers: {
      Host: `127.0.0.1:${server.port}`, 'X-Trovia-Key': server.key,
    } });
    req.on('error', () => {});
    await waiting(n);
    req.destroy();
    await waiting(n - 1);
  };

  await S.request(server.port, `/api/list?path=${S.q(lib)}`);
  await S.waitFor('the held request', () => fs.existsSync(path.join(work, 'trace.txt')) && trace().length > 0);
  await waiting(1);
  const late = S.request(server.port, thumbUrl('f30.png'));
  await waiting(2);
  const later = S.request(server.port, thumbUrl('f29.png'));
  await waiting(3);
  await abandoned(path.join(other, 'elsewhere.png'), 4);
  await abandoned('f20.png', 4);
  fs.rmSync(holdMark);
  for (const res of await Promise.all([late, later])) assert.strictEqual(res.headers['content-type'], 'image/jpeg');
  await S.waitFor('the run', async () => !(await S.request(server.port, '/api/progress')).json.running);

  const order = trace();
  // The page requests in the order asked (the next one's cheap minfo goes
  // while the first one's scale is being asked for), and nothing of the run
  // comes between.
  assert.ok(holds.map((h) => `minfo ${h}`).includes(order[0]), order[0]);
  assert.deepStrictEqual(order.slice(1, 5), ['minfo f30.png', 'minfo f29.png', 'scale f30.png', 'scale f29.png']);
  // The run goes on in its order and makes the abandoned file of its own
  // folder once; the other is never made. It has two files under way, each
  // asked for in two steps with file work between them, so one may reach
  // the agent's scaling a place or two before or after its turn.
  const rest = order.slice(5).filter((l) => l.startsWith('scale ')).map((l) => l.slice(6));
  assert.deepStrictEqual([...rest.slice(0, 2)].sort(), holds);
  const inTurn = Array.from({ length: 28 }, (_, i) => `f${String(i + 1).padStart(2, '0')}.png`);
  const ran = rest.slice(2);
  assert.deepStrictEqual([...ran].sort(), inTurn);
  for (const [i, name] of ran.entries()) assert.ok(Math.abs(inTurn.indexOf(name) - i) <= 2, ran.join(' '));
  assert.strictEqual(order.filter((l) => l.endsWith(' elsewhere.png')).length, 0);
  assert.strictEqual(order.filter((l) => l === 'minfo f20.png').length, 1);
});

test('while a page asks for one thumbnail after another, the background run waits', async (t) => {
  const lib = S.tempDir(t);
  const work = S.tempDir(t);
  for (let i = 1; i <= 12; i += 1) fs.writeFileSync(path.join(lib, `f${String(i).padStart(2, '0')}.png`), S.makePng(40, 30));
  // One agent, and a window long enough for a busy machine: as a browser
  // does, the page sends its next request once the last one is answered.
  const server = await S.startServer(t, {
    settings: { folders: [lib], agents: 1 }, env: S.proxyAgentEnv(work, { TRACE_ARGS: '1', TROVIA_PAGE_QUIET_MS: '60000' }),
  });
  const trace = () => fs.readFileSync(path.join(work, 'trace.txt'), 'utf8').trim().split('\n')
    .filter((l) => /^(minfo|scale) /.test(l));
  await S.request(server.port, `/api/list?path=${S.q(lib)}`);
  const asked = ['f12.png', 'f11.png', 'f10.png', 'f09.png'];
  for (const name of asked) {
    const res = await S.request(server.port, `/api/thumb?path=${S.q(path.join(lib, name))}`);
    assert.strictEqual(res.headers['content-type'], 'image/jpeg');
  }
  // From the page's first request on, nothing but the page's work: the run
  // had at most the work it had begun.
  const order = trace();
  const first = order.indexOf('minfo f12.png');
  assert.ok(first >= 0, order.join(', '));
  const afterFirst = order.slice(first).filter((l) => !asked.some((n) => l.endsWith(` ${n}`)));
  assert.ok(afterFirst.length <= 2, `background work between the page's requests: ${order.join(', ')}`);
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

test('names that are not UTF-8 are listed, thumbnailed and described, and never meet another file', async (t) => {
  const lib = S.tempDir(t);
  const bytes = (...parts) => Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p) : Buffer.from(p))));
  const at = (...parts) => bytes(lib, '/', ...parts);
  // "café.jpg" twice: Latin-1 bytes (not UTF-8) and UTF-8, of other shapes.
  fs.writeFileSync(at('caf', [0xe9], '.jpg'), S.makePng(60, 30));
  fs.writeFileSync(at('caf\u00e9.jpg'), S.makePng(30, 60));
  fs.mkdirSync(at('d', [0xfc], 'r'));
  fs.writeFileSync(at('d', [0xfc], 'r/inner.png'), S.makePng(20, 20));
  const before = fs.readdirSync(lib, { encoding: 'buffer' }).map((b) => b.toString('hex')).sort();
  const server = await S.startServer(t, { settings: { folders: [lib] } });

  const list = await S.request(server.port, `/api/list?path=${S.q(lib)}`);
  assert.strictEqual(list.json.total, 3);
  const names = list.json.entries.map((e) => e.name);
  assert.deepStrictEqual(names.sort(), ['caf\u00e9.jpg', 'caf\udce9.jpg', 'd\udcfcr'].sort());
  // The bad byte travels as an escaped lone surrogate, and in a URL as %E9.
  assert.ok(list.body.toString('utf8').includes('caf\\udce9.jpg'));
  const url = (api, e) => `/api/${api}?path=${S.q(lib)}%2F${e}`;
  const cases = [['caf%E9.jpg', { width: 60, height: 30 }], ['caf%C3%A9.jpg', { width: 30, height: 60 }]];
  for (const [name, size] of cases) {
    const thumb = await S.request(server.port, url('thumb', name));
    assert.strictEqual(thumb.headers['content-type'], 'image/jpeg', name);
    assert.deepStrictEqual(S.jpegSize(thumb.body), size, name);
    const info = (await S.request(server.port, url('minfo', name))).json;
    assert.strictEqual(info.error, null, name);
    assert.deepStrictEqual([info.info.width, info.info.height, info.info.fextn], [size.width, size.height, 'jpg'], name);
  }
  const latin = (await S.request(server.port, url('minfo', 'caf%E9.jpg'))).json;
  assert.strictEqual(latin.info.fpath, `${lib}/caf\udce9.jpg`);
  assert.strictEqual(latin.info.fname, 'caf\udce9');
  // A folder of such a name can be opened, and its files reached.
  const inner = await S.request(server.port, url('list', 'd%FCr'));
  assert.deepStrictEqual(inner.json.entries.map((e) => e.name), ['inner.png']);
  assert.strictEqual(inner.json.path, `${lib}/d\udcfcr`);
  const innerThumb = await S.request(server.port, `/api/thumb?path=${S.q(lib)}%2Fd%FCr%2Finner.png`);
  assert.deepStrictEqual(S.jpegSize(innerThumb.body), { width: 20, height: 20 });

  // The aliases the agent was given are gone once the work is over (the
  // background runs may still be at it for a moment); nothing was renamed.
  const links = path.join(server.dataDir, 'private', `links.${server.child.pid}`);
  const aliases = () => (fs.existsSync(links) ? fs.readdirSync(links) : []);
  await S.waitFor('the aliases to go', () => aliases().length === 0).catch(() => {});
  assert.deepStrictEqual(aliases(), []);
  assert.deepStrictEqual(fs.readdirSync(lib, { encoding: 'buffer' }).map((b) => b.toString('hex')).sort(), before);
  assert.strictEqual((await server.stop()).code, 0);
  assert.strictEqual(fs.existsSync(links), false);
});

test('a video shows a frame of itself, decoded by the media probe', async (t) => {
  const lib = S.tempDir(t);
  const frame = path.join(lib, '.frame.jpg');
  execFileSync('convert', ['-size', '160x120', 'xc:#1e88e5', frame]);
  const jpeg = fs.readFileSync(frame);
  fs.writeFileSync(path.join(lib, 'clip.avi'), S.makeAvi(Array(10).fill(jpeg), 160, 120));
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const thumb = await S.request(server.port, `/api/thumb?path=${S.q(path.join(lib, 'clip.avi'))}`);
  assert.strictEqual(thumb.headers['content-type'], 'image/jpeg', thumb.headers['x-trovia-placeholder']);
  // The frame's shape and colour, not an icon.
  const size = S.jpegSize(thumb.body);
  assert.ok(Math.abs(size.width / size.height - 4 / 3) < 0.05, `${size.width}x${size.height}`);
  const out = path.join(lib, '.thumb.jpg');
  fs.writeFileSync(out, thumb.body);
  const [r, g, b] = execFileSync('convert', [out, '-resize', '1x1!', '-format', '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]', 'info:'],
    { encoding: 'utf8' }).split(' ').map(Number);
  assert.ok(Math.abs(r - 0x1e) < 32 && Math.abs(g - 0x88) < 32 && Math.abs(b - 0xe5) < 32, `${r} ${g} ${b}`);
});

test('a failed thumbnail is not asked for again until its file changes, across restarts', async (t) => {
  const lib = S.tempDir(t);
  const home = S.tempDir(t, 'trovia-home-');
  const gif = path.join(lib, 'claims.gif');
  fs.writeFileSync(gif, S.claimingGif());
  assert.strictEqual(fs.statSync(gif).size, 35);
  let server = await S.startServer(t, { home, settings: { folders: [lib] } });
  const commands = (await S.request(server.port, '/api/about')).json.commands;
  if (!commands.minfo || !commands.scale) {
    t.skip('an agent without thumbnails');
    return;
  }
  // Each time the agent is given the file, the server logs its failure.
  const asked = () => (fs.readFileSync(server.logFile, 'utf8').match(/No thumbnail for .*claims\.gif/g) || []).length;
  const thumb = async () => {
    const res = await S.request(server.port, `/api/thumb?path=${S.q(gif)}`);
    assert.strictEqual(res.status, 200);
    assert.match(res.body.toString('utf8'), /^<svg /, 'the icon');
    return res;
  };
  await thumb();
  assert.strictEqual(asked(), 1);
  await thumb();
  assert.strictEqual(asked(), 1, 'remembered');

  assert.strictEqual((await server.stop()).code, 0);
  assert.strictEqual(S.indexRows(server.dataDir, 'SELECT reason FROM failed').length, 1, 'in the index');
  assert.strictEqual(fs.statSync(path.join(server.dataDir, 'library.db')).mode & 0o777, 0o600);
  server = await S.startServer(t, { home, settings: { folders: [lib] } });
  await thumb();
  assert.strictEqual(asked(), 1, 'remembered after a restart');

  // A new modification time is a new file: asked again.
  const later = new Date(Date.now() + 60000);
  fs.utimesSync(gif, later, later);
  await thumb();
  assert.strictEqual(asked(), 2);
});

test('the failed thumbnails kept are bounded, oldest dropped; a damaged index is put aside and made anew', async (t) => {
  const lib = path.join(S.BUNDLE, 'Contents', 'Resources', 'app', 'lib', 'index');
  const { IndexDb } = require(path.join(lib, 'db.js'));
  const { FailStore } = require(path.join(lib, 'failstore.js'));
  const dir = S.tempDir(t);
  const file = path.join(dir, 'library.db');
  let db = new IndexDb(file);
  const memo = new FailStore(db, { limit: 3 });
  for (const key of ['a', 'b', 'c', 'a', 'd']) memo.add(key, `reason ${key}`);
  db.close();
  db = new IndexDb(file);
  const again = new FailStore(db, { limit: 3 });
  assert.deepStrictEqual(db.all('SELECT key FROM failed ORDER BY rowid').map((r) => r.key), ['c', 'a', 'd']);
  assert.strictEqual(again.get('a').reason, 'reason a');
  assert.strictEqual(again.get('b'), undefined);
  db.close();
  const lines = [];
  const log = { info: () => {}, warn: (l) => lines.push(l) };
  for (const damaged of ['{', 'SQLite format 3\0' + 'x'.repeat(5000), '']) {
    fs.writeFileSync(file, damaged);
    db = new IndexDb(file, { log });
    assert.strictEqual(new FailStore(db).size, 0, damaged.slice(0, 20));
    assert.strictEqual(db.integrity(), 'ok');
    db.close();
  }
  assert.ok(lines.every((l) => /cannot be used .*put aside/.test(l)), lines.join('\n'));
});

test('a thumbnail that failed for a passing reason is tried again later, and never remembered', async (t) => {
  const lib = S.tempDir(t);
  const home = S.tempDir(t, 'trovia-home-');
  const work = S.tempDir(t);
  const file = path.join(lib, 'stall.png');
  fs.writeFileSync(file, S.makePng(60, 40));
  const url = `/api/thumb?path=${S.q(file)}`;
  const dataDir = path.join(home, 'data', 'Trovia', 'Server');
  const remembered = () => S.indexRows(dataDir, 'SELECT key FROM failed').length > 0;
  const asked = () => fs.readFileSync(path.join(work, 'trace.txt'), 'utf8').split('\n').filter((n) => n === 'minfo').length;
  const start = (env) => S.startServer(t, {
    home, settings: { folders: [lib] }, env: S.proxyAgentEnv(work, { TROVIA_AGENT_TIMEOUT_MS: '1500', ...env }),
  });

  // An agent that hangs on the file overruns its time: a placeholder, and
  // while the pause lasts the file is not given to an agent again.
  let server = await start({ TROVIA_THUMB_RETRY_MS: '600000' });
  const first = await S.request(server.port, url);
  assert.strictEqual(first.headers['x-trovia-placeholder'], 'Agent request timed out');
  const times = asked();
  const paused = await S.request(server.port, url);
  assert.strictEqual(paused.headers['x-trovia-placeholder'], 'Agent request timed out');
  assert.strictEqual(asked(), times, 'not asked again during the pause');
  assert.strictEqual((await server.stop()).code, 0);
  assert.strictEqual(remembered(), false);

  // After a restart it is asked again at once (the agent hangs once more:
  // only the first agent to see the file does); after the pause, once more,
  // and now the thumbnail is made.
  fs.rmSync(path.join(work, 'stalled'));
  server = await start({ TROVIA_THUMB_RETRY_MS: '200', STALL_ONCE: '1' });
  assert.strictEqual((await S.request(server.port, url)).headers['x-trovia-placeholder'], 'Agent request timed out');
  await S.waitFor('the thumbnail', async () => (await S.request(server.port, url)).headers['content-type'] === 'image/jpeg');
  assert.strictEqual((await server.stop()).code, 0);
  assert.strictEqual(remembered(), false);

  // A cache on a full disk: no thumbnail, but once there is room again
  // it is made.
  const other = path.join(lib, 'other.png');
  fs.writeFileSync(other, S.makePng(50, 30));
  const disk = S.tinyDisk(t, path.join(dataDir, 'thumbs'), '256k');
  server = await start({ TROVIA_THUMB_RETRY_MS: '200' });
  disk.fill();
  const full = await S.request(server.port, `/api/thumb?path=${S.q(other)}`);
  assert.match(full.body.toString('utf8'), /^<svg /);
  disk.empty();
  await S.waitFor('the thumbnail', async () => (await S.request(server.port, `/api/thumb?path=${S.q(other)}`))
    .headers['content-type'] === 'image/jpeg');
  assert.strictEqual((await server.stop()).code, 0);
  assert.strictEqual(remembered(), false);
});
