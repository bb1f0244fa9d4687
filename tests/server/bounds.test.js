'use strict';
// What the server holds is bounded in bytes, whatever files say: crafted
// music, huge folders of long names, damaged or hostile records on disk
// and files made to be slow to read leave the server (64 MB of heap)
// up and answering.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const S = require('./support');

const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n >>> 0); return b; };
const u32le = (n) => { const b = Buffer.alloc(4); b.writeUInt32LE(n >>> 0); return b; };

// A FLAC block: its header (last flag, type, 24-bit length) and body.
function flacBlock(type, body, last = false) {
  const h = Buffer.alloc(4);
  h[0] = (last ? 0x80 : 0) | type;
  h.writeUIntBE(body.length, 1, 3);
  return Buffer.concat([h, body]);
}

// About 4.5 KB of FLAC headers with four tags of 300 quotes each (six
// hundred bytes each in JSON) and a picture whose type is 990 control
// characters (six bytes each in JSON): 8.5 KB of facts as they were kept.
function hostileFlac(n) {
  const info = Buffer.alloc(34);
  info.writeUIntBE(44100 << 4 | 1 << 1, 10, 3);
  info.writeUInt32BE(44100 * 60, 14);
  const quotes = '"'.repeat(300);
  const comments = ['TITLE', 'ARTIST', 'ALBUM', 'ALBUMARTIST'].map((k) => Buffer.from(`${k}=${quotes}${n}`));
  const vorbis = Buffer.concat([u32le(6), Buffer.from('tester'), u32le(comments.length),
    ...comments.flatMap((c) => [u32le(c.length), c])]);
  const mime = Buffer.alloc(990, 0x01);
  const data = Buffer.alloc(2000, 0x55);
  const picture = Buffer.concat([u32(3), u32(mime.length), mime, u32(0), Buffer.alloc(16), u32(data.length), data]);
  return Buffer.concat([Buffer.from('fLaC'), flacBlock(0, info), flacBlock(4, vorbis), flacBlock(6, picture, true)]);
}

// The server answers its user: the library's folders, with its key.
async function answers(server) {
  const res = await S.request(server.port, '/api/library');
  return res.status === 200;
}

test('4,000 crafted FLACs are listed and remembered within bounded facts, and the server starts again', async (t) => {
  const lib = S.tempDir(t);
  for (let i = 0; i < 4000; i += 1) fs.writeFileSync(path.join(lib, `song${i}.flac`), hostileFlac(i));
  const home = S.tempDir(t, 'trovia-home-');
  let server = await S.startServer(t, { home, settings: { folders: [lib] } });
  let seen = 0;
  for (let offset = 0; offset < 4000; offset += 500) {
    const res = await S.listFolder(server.port, lib, `&offset=${offset}&limit=500`);
    assert.strictEqual(res.status, 200);
    for (const e of res.json.entries) {
      seen += 1;
      assert.strictEqual(e.kind, 'audio', e.name);
      assert.ok(e.title.length <= 200 && e.title.startsWith('""'), `${e.name}: a tag cut to 200 characters`);
    }
  }
  assert.strictEqual(seen, 4000);
  // The music's cover art: the type the file claims is not kept.
  const thumb = await S.request(server.port, `/api/minfo?path=${S.q(path.join(lib, 'song7.flac'))}`);
  assert.strictEqual(thumb.status, 200);
  assert.ok(!JSON.stringify(thumb.json.media).includes('\\u0001'));
  await server.stop();
  // Each file's facts in the index are bounded, whatever the file claims.
  const [{ longest }] = S.indexRows(server.dataDir, 'SELECT max(length(facts)) AS longest FROM entries');
  assert.ok(longest <= 2048, `facts of ${longest} bytes`);
  server = await S.startServer(t, { home, settings: null });
  assert.ok(await answers(server));
  const res = await S.request(server.port, `/api/list?path=${S.q(lib)}&limit=500`);
  assert.strictEqual(res.status, 200);
  assert.ok(await answers(server));
});

test('a damaged, oversized or hostile earlier record on disk is dropped with a line in the log', async (t) => {
  const lib = S.tempDir(t);
  fs.writeFileSync(path.join(lib, 'one.flac'), hostileFlac(1));
  const big = `{"version":3,"entries":[${Array.from({ length: 120000 }, (_, i) => `["k${i}",{"title":"${'x'.repeat(100)}"}]`).join(',')}]}`;
  const cases = [
    // what, facts.json, failed.json
    ['damaged', '{"version":3,"entries":[["k",', '[[['],
    ['oversized', big, big.replace('"version":3', '"version":1')],
    ['not a plain file', null, null],
    ['hostile entries', JSON.stringify({ version: 3, entries: [[1], ['k', 'x'.repeat(5000)], ['j', { title: 'y'.repeat(9000), kind: 'evil' }]] }),
      JSON.stringify({ version: 1, entries: [['k', 1, 'r'.repeat(100000)]] })],
  ];
  for (const [what, facts, failed] of cases) {
    const home = S.tempDir(t, 'trovia-home-');
    const thumbs = path.join(home, 'data', 'Trovia', 'Server', 'thumbs');
    fs.mkdirSync(thumbs, { recursive: true, mode: 0o700 });
    for (const [name, text] of [['facts.json', facts], ['failed.json', failed]]) {
      if (text === null) fs.mkdirSync(path.join(thumbs, name));
      else fs.writeFileSync(path.join(thumbs, name), text);
    }
    const server = await S.startServer(t, { home, settings: { folders: [lib] } });
    const res = await S.listFolder(server.port, lib);
    assert.strictEqual(res.status, 200, what);
    assert.strictEqual(res.json.entries[0].kind, 'audio', what);
    const log = fs.readFileSync(server.logFile, 'utf8');
    if (what === 'hostile entries') {
      assert.match(log, /taken over into the library index: 0 facts, 0 failed thumbnails/, what);
    } else {
      assert.match(log, /Earlier record .*facts\.json .*: (dropped|left out)/, what);
      assert.match(log, /Earlier record .*failed\.json .*: (dropped|left out)/, what);
    }
    await server.stop();
  }
});

test('a folder of 20,000 files with long names under a deep path is listed', async (t) => {
  let deep = S.tempDir(t);
  const root = deep;
  while (deep.length < 2700) {
    deep = path.join(deep, 'd'.repeat(200));
    fs.mkdirSync(deep);
  }
  for (let i = 0; i < 20000; i += 1) fs.closeSync(fs.openSync(path.join(deep, `${String(i).padStart(5, '0')}${'n'.repeat(200)}`), 'w'));
  const server = await S.startServer(t, { settings: { folders: [root] } });
  for (const offset of [0, 19800]) {
    const res = await S.listFolder(server.port, deep, `&offset=${offset}&limit=500`);
    assert.strictEqual(res.status, 200);
    assert.strictEqual(res.json.total, 20000);
    assert.ok(res.json.entries.length > 0);
  }
  assert.ok(await answers(server));
});

test('a folder of MP4s made of thousands of empty boxes delays only itself', async (t) => {
  const slow = S.tempDir(t);
  const box = (type, body = Buffer.alloc(0)) => Buffer.concat([u32(8 + body.length), Buffer.from(type, 'latin1'), body]);
  const crafted = Buffer.concat([box('ftyp', Buffer.from('isom\0\0\0\0isom')), ...Array.from({ length: 4100 }, () => box('free'))]);
  for (let i = 0; i < 500; i += 1) fs.writeFileSync(path.join(slow, `v${i}.mp4`), crafted);
  const other = S.tempDir(t);
  const m = S.makeMedia(other);
  const server = await S.startServer(t, { settings: { folders: [slow, other] } });
  // A page of the crafted folder answers, the facts of its files to follow.
  const first = await S.request(server.port, `/api/list?path=${S.q(slow)}&limit=500`);
  assert.strictEqual(first.status, 200);
  assert.strictEqual(first.json.entries.length, 500);
  // Meanwhile another folder's video gets its facts.
  const res = await S.listFolder(server.port, other);
  const clip = res.json.entries.find((e) => e.path === m.mp4);
  assert.strictEqual(clip.kind, 'video');
  assert.ok(clip.duration > 3);
  // And the crafted files are given up early, each with what was read.
  const done = await S.listFolder(server.port, slow, '&limit=500');
  for (const e of done.json.entries) assert.strictEqual(e.kind, 'video', e.name);
});
