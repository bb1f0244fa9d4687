'use strict';
// What makes the server fast, seen from outside: thumbnails answered by
// their key (ETag, 304, immutable under their own key), never a stale or
// torn one; a cache whose size is kept rather than counted again; a log
// that a flood cannot block or grow; and as many agents as the processors
// the server may use.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const S = require('./support');
const { Log } = require('../../server/app/lib/log');

const thumbUrl = (file, extra = '') => `/api/thumb?path=${S.q(file)}${extra}`;

// The thumbnails in the cache folder `dir`: [file, bytes].
function cached(dir) {
  const out = [];
  for (const d of fs.readdirSync(dir)) {
    if (!/^[0-9a-f]{2}$/.test(d)) continue;
    for (const f of fs.readdirSync(path.join(dir, d))) if (f.endsWith('.jpg')) out.push([path.join(dir, d, f), fs.statSync(path.join(dir, d, f)).size]);
  }
  return out;
}

test('a thumbnail is answered by its key: 304 when the browser has it, immutable under its key, never stale or torn', async (t) => {
  const lib = S.tempDir(t);
  const home = S.tempDir(t, 'trovia-home-');
  const file = path.join(lib, 'wide.png');
  fs.writeFileSync(file, S.makePng(400, 200));
  let server = await S.startServer(t, { home, settings: { folders: [lib] } });
  const first = await S.request(server.port, thumbUrl(file));
  assert.strictEqual(first.status, 200);
  assert.deepStrictEqual(S.jpegSize(first.body), { width: 256, height: 128 });
  const etag = first.headers.etag;
  assert.match(etag, /^"[0-9a-f]{40}"$/);
  assert.strictEqual(first.headers['cache-control'], 'private, max-age=3600');
  const key = etag.slice(1, -1);

  // The browser's copy is still right: nothing but the status. A tag of
  // another version, or none, gets the picture.
  for (const [tags, status] of [[etag, 304], [`"other", W/${etag}`, 304], ['"other"', 200], ['*', 304]]) {
    const res = await S.request(server.port, thumbUrl(file), { headers: { 'If-None-Match': tags } });
    assert.strictEqual(res.status, status, tags);
    assert.strictEqual(res.headers.etag, etag, tags);
    assert.strictEqual(res.body.length, status === 304 ? 0 : first.body.length, tags);
  }
  // Asked for under its own key, the answer is for ever; under another, it is not.
  const own = await S.request(server.port, thumbUrl(file, `&v=${key}`));
  assert.strictEqual(own.headers['cache-control'], 'private, max-age=31536000, immutable');
  assert.ok(own.body.equals(first.body));
  const other = await S.request(server.port, thumbUrl(file, '&v=12345'));
  assert.strictEqual(other.headers['cache-control'], 'private, max-age=3600');

  // The file replaced (another size, another time): its next thumbnail is
  // of the new one, under a new key, and the old tag no longer matches.
  const later = new Date(Date.now() + 60000);
  fs.writeFileSync(file, S.makePng(100, 300));
  fs.utimesSync(file, later, later);
  const fresh = await S.request(server.port, thumbUrl(file), { headers: { 'If-None-Match': etag } });
  assert.strictEqual(fresh.status, 200);
  assert.notStrictEqual(fresh.headers.etag, etag);
  const tall = (body) => { const { width, height } = S.jpegSize(body); return height === 256 && Math.abs(width - 85.3) < 1; };
  assert.ok(tall(fresh.body), JSON.stringify(S.jpegSize(fresh.body)));
  const stale = await S.request(server.port, thumbUrl(file, `&v=${key}`));
  assert.ok(tall(stale.body));
  assert.notStrictEqual(stale.headers['cache-control'], 'private, max-age=31536000, immutable');

  // A thumbnail torn on disk (a crash between its rename and its bytes
  // reaching the disk) is never served: it is made again whole.
  await server.stop();
  const thumbsDir = path.join(server.dataDir, 'thumbs');
  const [[torn, size]] = cached(thumbsDir).filter(([f]) => f.endsWith(`${fresh.headers.etag.slice(1, -1)}.jpg`));
  fs.truncateSync(torn, Math.floor(size / 2));
  server = await S.startServer(t, { home, settings: { folders: [lib] } });
  const whole = await S.request(server.port, thumbUrl(file));
  assert.strictEqual(whole.status, 200);
  assert.strictEqual(whole.headers['content-type'], 'image/jpeg');
  assert.ok(tall(whole.body));
  assert.strictEqual(whole.body[whole.body.length - 1], 0xd9);
  const kept = fs.readFileSync(torn);
  assert.ok(kept.length > size / 2 && kept[kept.length - 1] === 0xd9 && kept[kept.length - 2] === 0xff);
});

test('the cache keeps its size as thumbnails come: walking many folders prunes it only as often as it fills', async (t) => {
  const lib = S.tempDir(t);
  const photo = S.noisePng(200, 150);
  const folders = [];
  for (let f = 0; f < 40; f += 1) {
    const dir = path.join(lib, `folder ${f}`);
    fs.mkdirSync(dir);
    for (let i = 0; i < 5; i += 1) fs.writeFileSync(path.join(dir, `p${i}.png`), photo);
    folders.push(dir);
  }
  const limit = 1048576;
  const server = await S.startServer(t, { settings: { folders: [lib], cacheMB: 1 } });
  const thumbsDir = path.join(server.dataDir, 'thumbs');
  let made = 0;
  for (const dir of folders) {
    assert.strictEqual((await S.listFolder(server.port, dir)).status, 200);
    const p = await S.waitFor('the folder\'s run', async () => {
      const res = await S.request(server.port, '/api/progress');
      return res.json.folder === dir && !res.json.running && res.json;
    });
    made += p.made;
  }
  assert.ok(made >= folders.length * 4, `${made} made`);
  // Alike, the thumbnails are all of one size.
  const one = (await S.request(server.port, `/api/thumb?path=${S.q(path.join(folders[0], 'p0.png'))}`)).body.length;
  const total = () => cached(thumbsDir).reduce((a, [, b]) => a + b, 0);
  await S.waitFor('the cache under its limit', () => total() <= limit);
  const log = fs.readFileSync(server.logFile, 'utf8');
  const prunes = (log.match(/Thumbnail cache pruned/g) || []).length;
  // Past the limit it was pruned; each pruning leaves a fifth of the
  // limit free, so it comes again only once that is filled: not after
  // every run.
  assert.ok(made * one > limit);
  assert.ok(prunes >= 1, log);
  assert.ok(prunes <= Math.ceil((made * one - limit) / (0.2 * limit)) + 1, `${prunes} prunings for ${made} thumbnails of ${one} bytes`);
  assert.ok(prunes < folders.length / 2, `${prunes} prunings for ${folders.length} runs`);
});

test('the log never blocks the server nor grows past its buffer: a flood of lines is dropped and counted', async (t) => {
  const dir = S.tempDir(t);
  const file = path.join(dir, 'TroviaServer.log');
  const log = new Log(file, 64 * 1048576, 64 * 1024);
  // A flood written at once: what waits stays within the buffer, whatever comes.
  let most = 0;
  for (let i = 0; i < 50000; i += 1) {
    log.info(`GET /api/list?path=%2Fhome%2Fsomeone%2FPictures%2F${i} 200 1 ms`);
    most = Math.max(most, log.waitingBytes);
  }
  assert.ok(most <= 64 * 1024, `${most} bytes waiting`);
  assert.ok(log.dropped > 0);
  const dropped = log.dropped;
  // The writes went on meanwhile, in the background; the next line says
  // how many were dropped.
  await S.waitFor('the buffer written', () => !log.writing);
  log.info('after the flood');
  await S.waitFor('the last line written', () => !log.writing && fs.readFileSync(file, 'utf8').includes('after the flood'));
  const text = fs.readFileSync(file, 'utf8');
  assert.match(text, new RegExp(`WARN ${dropped} log lines dropped`));
  assert.ok(text.indexOf('lines dropped') < text.indexOf('after the flood'));
  // Each line whole, one a line.
  for (const line of text.trim().split('\n')) assert.match(line, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}[+-]\d{4} \[\d+\] (INFO|WARN) /);
  // What waits when the server ends is written before it ends.
  log.info('the last words');
  await log.end();
  const end = fs.readFileSync(file, 'utf8');
  assert.ok(end.endsWith('the last words\n'));
  assert.strictEqual(end.split('the last words').length, 2);
});

test('the pool has an agent for each processor the server may use', async (t) => {
  const mine = os.availableParallelism();
  // The first processors this test may use: one, then up to three.
  const allowed = fs.readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\S+)/m)[1];
  const cpus = allowed.split(',').flatMap((r) => {
    const [a, b = a] = r.split('-').map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
  assert.strictEqual(cpus.length, mine);
  for (const n of [...new Set([1, Math.min(3, mine)])]) {
    const server = await S.startServer(t, { wrap: ['taskset', '-c', cpus.slice(0, n).join(',')] });
    const line = await S.waitFor('the agents', () => /(\d+) agents ready/.exec(fs.readFileSync(server.logFile, 'utf8')));
    // Two at least, so that one stuck agent leaves another for pages.
    assert.strictEqual(Number(line[1]), Math.max(2, n), `taskset -c ${cpus.slice(0, n)}`);
    const about = await S.request(server.port, '/api/about');
    assert.strictEqual(about.json.agent.pids.length, Math.max(2, n));
    await server.stop();
  }
});

test('a path resolved a moment ago leads no further than the library: another account swaps a folder for a link out', async (t) => {
  const lib = S.tempDir(t);
  const outside = S.tempDir(t);
  const other = S.addAccount(t, 'swap');
  // A folder of the library that another account may change.
  fs.chmodSync(lib, 0o755);
  const shared = path.join(lib, 'shared');
  fs.mkdirSync(shared);
  fs.chownSync(shared, other.uid, other.gid);
  const inner = path.join(shared, 'inner');
  fs.mkdirSync(inner);
  fs.chownSync(inner, other.uid, other.gid);
  const file = path.join(inner, 'secret.png');
  const mine = S.makePng(40, 20, [10, 200, 10]);
  fs.writeFileSync(file, mine);
  // The user's own file outside the library, under the same name.
  const theirs = S.makePng(20, 40, [200, 10, 10]);
  fs.writeFileSync(path.join(outside, 'secret.png'), theirs, { mode: 0o600 });
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const fileUrl = `/api/file?path=${S.q(file)}`;
  const first = await S.request(server.port, fileUrl);
  assert.ok(first.body.equals(mine));
  assert.strictEqual((await S.request(server.port, thumbUrl(file))).headers['content-type'], 'image/jpeg');
  // Right after, while the path's resolution is remembered, the folder
  // becomes a link to the outside one.
  require('node:child_process').execFileSync(S.asAccount(other)[0], [...S.asAccount(other).slice(1), 'sh', '-c',
    'mv "$0/inner" "$0/old" && ln -s "$1" "$0/inner"', shared, outside]);
  const bytes = await S.request(server.port, fileUrl);
  assert.strictEqual(bytes.status, 403);
  assert.ok(!bytes.body.includes(theirs));
  for (const api of ['thumb', 'view']) {
    const res = await S.request(server.port, `/api/${api}?path=${S.q(file)}`);
    assert.notStrictEqual(res.headers['content-type'], 'image/jpeg', api);
  }
  // And once it is forgotten, the same.
  await S.waitFor('the resolution renewed', async () => (await S.request(server.port, fileUrl)).status === 403);
});
