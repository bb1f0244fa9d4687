'use strict';
// Video and music: files made by ffmpeg are listed with their kind (from
// their content), duration and tags, get their thumbnails, and their
// bytes are served with range requests that curl and ffprobe take as the
// file's own. Files that lie or break off, and a client that stops
// reading, cost the server little.

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const S = require('./support');

const fileUrl = (server, p) => `http://127.0.0.1:${server.port}/api/file?path=${S.q(p)}`;
const near = (a, b, what) => assert.ok(Math.abs(a - b) < 0.1, `${what}: ${a} and ${b}`);

// A library of media made by ffmpeg, with a name that is not UTF-8, a
// file whose extension lies and two that break off.
function mediaLibrary(t) {
  const lib = S.tempDir(t);
  const m = S.makeMedia(lib);
  const latin1 = Buffer.concat([Buffer.from(`${lib}/caf`), Buffer.from([0xe9]), Buffer.from('.ogg')]);
  fs.copyFileSync(m.ogg, latin1);
  fs.copyFileSync(m.mp3, path.join(lib, 'lying.jpg'));
  fs.writeFileSync(path.join(lib, 'not a video.mp4'), 'Plain text, whatever the name says.\n');
  const mp4 = fs.readFileSync(m.mp4);
  fs.writeFileSync(path.join(lib, 'cut.mp4'), mp4.subarray(0, Math.floor(mp4.length / 2)));
  const webm = fs.readFileSync(m.webm);
  fs.writeFileSync(path.join(lib, 'cut.webm'), webm.subarray(0, Math.floor(webm.length / 3)));
  return { lib, m, latin1 };
}

test('video and music are listed with their kind, duration and tags, remembered across restarts', async (t) => {
  const { lib, m } = mediaLibrary(t);
  const home = S.tempDir(t, 'trovia-home-');
  let server = await S.startServer(t, { home, settings: { folders: [lib] } });
  const list = async () => {
    const res = await S.listFolder(server.port, lib);
    assert.strictEqual(res.status, 200);
    return Object.fromEntries(res.json.entries.map((e) => [e.name, e]));
  };
  const by = await list();
  const cases = [
    // name, kind, type, the file ffprobe measures, tags
    ['clip.webm', 'video', 'video/webm', m.webm, {}],
    ['clip.mp4', 'video', 'video/mp4', m.mp4, {}],
    ['song.ogg', 'audio', 'audio/ogg; codecs=opus', m.ogg, { title: 'Evening Song', artist: 'The Testers', album: 'Ogg Album' }],
    ['caf\udce9.ogg', 'audio', 'audio/ogg; codecs=opus', m.ogg, { title: 'Evening Song' }],
    ['song.mp3', 'audio', 'audio/mpeg', m.mp3, { title: 'Caf\u00e9 Song', artist: '\u00dcnicode Artist', album: 'MP3 Album' }],
    ['lying.jpg', 'audio', 'audio/mpeg', m.mp3, { title: 'Caf\u00e9 Song' }],
  ];
  for (const [name, kind, mime, file, tags] of cases) {
    const e = by[name];
    assert.ok(e, `${name} is listed`);
    assert.strictEqual(e.kind, kind, name);
    assert.strictEqual(e.mime, mime, name);
    near(e.duration, S.probeDuration(file), name);
    for (const [k, v] of Object.entries(tags)) assert.strictEqual(e[k], v, `${name} ${k}`);
  }
  // Content that is no media is a plain file, whatever its name; a file
  // that breaks off is still what it is, with what could be read.
  assert.strictEqual(by['not a video.mp4'].kind, 'file');
  assert.strictEqual(by['not a video.mp4'].duration, undefined);
  assert.strictEqual(by['cut.mp4'].kind, 'video');
  assert.strictEqual(by['cut.mp4'].truncated, true);
  assert.strictEqual(by['cut.webm'].kind, 'video');

  // The media info has them too.
  const info = await S.request(server.port, `/api/minfo?path=${S.q(m.mp3)}`);
  assert.deepStrictEqual({ ...info.json.media, duration: undefined }, {
    kind: 'audio', mime: 'audio/mpeg', duration: undefined, title: 'Caf\u00e9 Song', artist: '\u00dcnicode Artist', album: 'MP3 Album',
  });

  // The facts are kept in the index and read back after a restart.
  assert.strictEqual((await server.stop()).code, 0);
  assert.strictEqual(S.indexRows(server.dataDir, 'SELECT name FROM entries WHERE facts IS NOT NULL').length, Object.keys(by).length);
  server = await S.startServer(t, { home, settings: null });
  assert.deepStrictEqual(await list(), by);
});

test('files that lie about their content cost little and answer', async (t) => {
  const lib = S.tempDir(t);
  const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
  const box = (type, body) => Buffer.concat([u32(8 + body.length), Buffer.from(type, 'latin1'), body]);
  const ftyp = box('ftyp', Buffer.from('isom\0\0\0\0isom'));
  const hostile = {
    // A hundred thousand empty boxes before anything else.
    'boxes.mp4': Buffer.concat([ftyp, Buffer.alloc(800000, Buffer.from([0, 0, 0, 8, 0x66, 0x72, 0x65, 0x65]))]),
    // A movie box that claims 4 GB, and one with a box of size 1 (a 64-bit size) of 2^63.
    'claims.mp4': Buffer.concat([ftyp, u32(0xfffffff0), Buffer.from('moov'), box('mvhd', Buffer.alloc(4))]),
    'huge.mov': Buffer.concat([ftyp, u32(1), Buffer.from('moov'), Buffer.from('7fffffffffffffff', 'hex')]),
    // An ID3 tag that claims 256 MB, and one whose frames claim more than the tag.
    'tag.mp3': Buffer.concat([Buffer.from('ID3\x03\x00\x00\x7f\x7f\x7f\x7f', 'latin1'), Buffer.alloc(1000)]),
    'frames.mp3': Buffer.concat([Buffer.from('ID3\x03\x00\x00\x00\x00\x01\x00', 'latin1'),
      Buffer.from('APIC', 'latin1'), u32(0x7fffffff), Buffer.alloc(200)]),
    // Matroska elements of unknown size inside each other, and an Ogg page that claims more than there is.
    'nest.webm': Buffer.concat([Buffer.from('1a45dfa3', 'hex'), Buffer.alloc(20000, 0xff)]),
    'page.ogg': Buffer.concat([Buffer.from('OggS', 'latin1'), Buffer.alloc(22), Buffer.from([255]), Buffer.alloc(255, 255)]),
    // A FLAC whose blocks claim 16 MB each.
    'blocks.flac': Buffer.concat([Buffer.from('fLaC', 'latin1'), Buffer.from([0x04, 0xff, 0xff, 0xff]), Buffer.alloc(100)]),
  };
  for (const [name, data] of Object.entries(hostile)) fs.writeFileSync(path.join(lib, name), data);
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const res = await S.listFolder(server.port, lib);
  assert.strictEqual(res.status, 200);
  for (const e of res.json.entries) {
    assert.ok(['video', 'audio'].includes(e.kind), `${e.name}: ${e.kind}`);
    assert.strictEqual(e.duration, undefined, e.name);
    const thumb = await S.request(server.port, `/api/thumb?path=${S.q(e.path)}`);
    assert.strictEqual(thumb.status, 200, e.name);
  }
  assert.strictEqual(server.child.exitCode, null);
});

test('a file\'s bytes are served with ranges that curl and ffprobe take as the file\'s own', async (t) => {
  const { lib, m, latin1 } = mediaLibrary(t);
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const key = ['-H', `X-Trovia-Key: ${server.key}`];
  const curl = (url, ...args) => execFileSync('curl', ['-s', '--fail', ...key, ...args, url], { maxBuffer: 64 << 20 });

  for (const file of [m.webm, m.mp4, m.ogg, m.mp3]) {
    const bytes = fs.readFileSync(file);
    const url = fileUrl(server, file);
    assert.ok(curl(url).equals(bytes), `${file} whole`);
    const n = bytes.length;
    for (const [range, from, to] of [['0-0', 0, 0], ['100-4195', 100, 4195], [`${n - 10}-`, n - 10, n - 1],
      ['-300', n - 300, n - 1], [`1000-${n + 5000}`, 1000, n - 1]]) {
      assert.ok(curl(url, '-r', range).equals(bytes.subarray(from, to + 1)), `${file} ${range}`);
    }
    // What ffprobe reads over HTTP is what it reads from the file.
    near(S.probeDuration(url, server.key), S.probeDuration(file), file);
  }

  // A seek into the middle of the video reads the same frame as from the
  // file: the MP4's index is at its end, so both take range requests.
  const frame = (input, headers = []) => execFileSync('ffmpeg', ['-v', 'error', '-nostdin', ...headers, '-ss', '2',
    '-i', input, '-frames:v', '1', '-f', 'md5', '-'], { encoding: 'utf8' });
  assert.strictEqual(frame(fileUrl(server, m.mp4), ['-headers', `X-Trovia-Key: ${server.key}\r\n`]), frame(m.mp4));

  const size = fs.statSync(m.webm).size;
  const url = `/api/file?path=${S.q(m.webm)}`;
  const full = await S.request(server.port, url);
  assert.strictEqual(full.status, 200);
  assert.strictEqual(full.headers['accept-ranges'], 'bytes');
  assert.strictEqual(full.headers['content-type'], 'video/webm');
  assert.strictEqual(full.headers['x-content-type-options'], 'nosniff');
  const etag = full.headers.etag;
  const cases = [
    // headers, status, Content-Range, first byte, length
    [{ Range: 'bytes=10-19' }, 206, `bytes 10-19/${size}`, 10, 10],
    [{ Range: `bytes=${size}-` }, 416, `bytes */${size}`, null, 0],
    [{ Range: 'bytes=-0' }, 416, `bytes */${size}`, null, 0],
    [{ Range: 'bytes=20-10' }, 200, undefined, 0, size],
    [{ Range: 'items=0-5' }, 200, undefined, 0, size],
    [{ Range: 'bytes=0-1,5-6' }, 200, undefined, 0, size],
    [{ Range: 'bytes=10-19', 'If-Range': etag }, 206, `bytes 10-19/${size}`, 10, 10],
    [{ Range: 'bytes=10-19', 'If-Range': full.headers['last-modified'] }, 206, `bytes 10-19/${size}`, 10, 10],
    [{ Range: 'bytes=10-19', 'If-Range': '"another"' }, 200, undefined, 0, size],
    [{ Range: 'bytes=10-19', 'If-Range': 'Thu, 01 Jan 1970 00:00:00 GMT' }, 200, undefined, 0, size],
  ];
  const bytes = fs.readFileSync(m.webm);
  for (const [headers, status, contentRange, first, length] of cases) {
    const what = JSON.stringify(headers);
    const res = await S.request(server.port, url, { headers });
    assert.strictEqual(res.status, status, what);
    assert.strictEqual(res.headers['content-range'], contentRange, what);
    assert.strictEqual(Number(res.headers['content-length']), length, what);
    if (first !== null) assert.ok(res.body.equals(bytes.subarray(first, first + length)), what);
  }
  const head = await S.request(server.port, url, { method: 'HEAD', headers: { Range: 'bytes=5-' } });
  assert.strictEqual(head.status, 206);
  assert.strictEqual(Number(head.headers['content-length']), size - 5);
  assert.strictEqual(head.body.length, 0);

  // The type comes from the content; a download carries the name.
  const lying = await S.request(server.port, `/api/file?path=${S.q(path.join(lib, 'lying.jpg'))}&download=1`);
  assert.strictEqual(lying.headers['content-type'], 'audio/mpeg');
  assert.match(lying.headers['content-disposition'], /^attachment; filename="lying\.jpg"/);
  const text = await S.request(server.port, `/api/file?path=${S.q(path.join(lib, 'not a video.mp4'))}`);
  assert.strictEqual(text.headers['content-type'], 'application/octet-stream');
  // A name that is not UTF-8 goes as its bytes.
  const odd = await S.request(server.port, `/api/file?path=${S.q(lib)}%2Fcaf%E9.ogg`);
  assert.strictEqual(odd.status, 200);
  assert.ok(odd.body.equals(fs.readFileSync(latin1)));
  // Only with the user's key, and never a folder.
  assert.strictEqual((await S.request(server.port, url, { auth: false })).status, 401);
  assert.strictEqual((await S.request(server.port, `/api/file?path=${S.q(lib)}`)).status, 400);
});

test('offsets past 4 GB are served, and a client that stops reading is let go', async (t) => {
  const lib = S.tempDir(t);
  const big = path.join(lib, 'big.bin');
  // Sparse: 5 GiB that take no room, with a mark past 4 GiB.
  const at = 4.5 * 2 ** 30;
  const fd = fs.openSync(big, 'w');
  fs.writeSync(fd, Buffer.from('the mark'), 0, 8, at);
  fs.ftruncateSync(fd, 5 * 2 ** 30);
  fs.closeSync(fd);
  const server = await S.startServer(t, { settings: { folders: [lib] }, env: { TROVIA_STREAM_IDLE_MS: '1500' } });
  const url = `/api/file?path=${S.q(big)}`;
  const res = await S.request(server.port, url, { headers: { Range: `bytes=${at}-${at + 7}` } });
  assert.strictEqual(res.status, 206);
  assert.strictEqual(res.headers['content-range'], `bytes ${at}-${at + 7}/${5 * 2 ** 30}`);
  assert.strictEqual(res.body.toString(), 'the mark');

  // A client that asks for the whole file and reads nothing: the server
  // holds the file open while it waits, then closes it and the connection.
  const opened = () => fs.readdirSync(`/proc/${server.child.pid}/fd`).some((n) => {
    try { return fs.readlinkSync(`/proc/${server.child.pid}/fd/${n}`) === fs.realpathSync(big); } catch { return false; }
  });
  // The range answer's file is closed first, or its closing (late on a
  // busy machine) would pass for the held answer's.
  await S.waitFor('the range answer\'s file closed', () => !opened());
  const socket = net.connect(server.port, '127.0.0.1');
  socket.pause();
  socket.write(`GET ${url} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nX-Trovia-Key: ${server.key}\r\n\r\n`);
  await S.waitFor('the file sent', opened);
  await S.waitFor('the file closed', () => !opened());
  let received = 0;
  const ended = new Promise((resolve) => { socket.on('close', resolve); socket.on('error', resolve); });
  socket.on('data', (c) => { received += c.length; });
  socket.resume();
  await ended;
  assert.ok(received < 2 ** 30, `${received} bytes before the end`);
  // The server goes on serving.
  assert.strictEqual((await S.request(server.port, '/api/library')).status, 200);
});

test('music shows its cover art, video a frame, and other music an icon of its kind', async (t) => {
  const { lib, m } = mediaLibrary(t);
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const colour = (body) => {
    const out = path.join(lib, '.thumb.jpg');
    fs.writeFileSync(out, body);
    return execFileSync('convert', [out, '-resize', '1x1!', '-format', '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]', 'info:'],
      { encoding: 'utf8' }).split(' ').map(Number);
  };
  // The same red picture in a FLAC and in an M4A.
  const ff = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', ...args]);
  const cover = path.join(lib, '.red.png');
  ff('-f', 'lavfi', '-i', 'color=c=#e02020:size=96x96', '-frames:v', '1', cover);
  const tone = ['-f', 'lavfi', '-i', 'sine=duration=2', '-i', cover, '-map', '0:a', '-map', '1:v', '-disposition:v', 'attached_pic'];
  ff(...tone, '-c:a', 'flac', '-c:v', 'png', path.join(lib, 'tone.flac'));
  ff(...tone, '-c:a', 'aac', '-c:v', 'mjpeg', path.join(lib, 'tone.m4a'));
  for (const file of [m.mp3, path.join(lib, 'lying.jpg'), path.join(lib, 'tone.flac'), path.join(lib, 'tone.m4a')]) {
    const thumb = await S.request(server.port, `/api/thumb?path=${S.q(file)}`);
    assert.strictEqual(thumb.headers['content-type'], 'image/jpeg', `${file}: ${thumb.headers['x-trovia-placeholder']}`);
    const [r, g, b] = colour(thumb.body);
    assert.ok(r > 180 && g < 80 && b < 80, `${file}: the red cover, not ${r} ${g} ${b}`);
  }
  for (const file of [m.webm, m.mp4]) {
    const thumb = await S.request(server.port, `/api/thumb?path=${S.q(file)}`);
    assert.strictEqual(thumb.headers['content-type'], 'image/jpeg', `${file}: ${thumb.headers['x-trovia-placeholder']}`);
    const size = S.jpegSize(thumb.body);
    assert.ok(Math.abs(size.width / size.height - 4 / 3) < 0.05, `${file}: a frame, ${size.width}x${size.height}`);
  }
  // Music without a picture, and a file that only claims to be music.
  const ogg = await S.request(server.port, `/api/thumb?path=${S.q(m.ogg)}`);
  assert.strictEqual(ogg.status, 200);
  assert.match(ogg.headers['content-type'], /^image\/(jpeg|svg\+xml)$/);
  fs.writeFileSync(path.join(lib, 'broken.mp3'), Buffer.concat([Buffer.from('ID3\x03\0\0\0\0\0\x10', 'latin1'), Buffer.alloc(64)]));
  const broken = await S.request(server.port, `/api/thumb?path=${S.q(path.join(lib, 'broken.mp3'))}`);
  assert.strictEqual(broken.status, 200);
  if (broken.headers['content-type'] === 'image/svg+xml') assert.match(broken.body.toString(), /#1e8449/);
});

// Camera raw photos are pictures by their content, whatever their names:
// the TIFF-shaped ones (CR2, NEF, ARW, DNG) and those with signatures of
// their own; a video named as a raw file is a video. A DNG of raw data
// alone gets its picture from the agent.
test('camera raw photos are pictures by their content, and a raw DNG has its thumbnail', async (t) => {
  const lib = S.tempDir(t);
  const { makeRawDng } = require('../a11y/corpus');
  makeRawDng(path.join(lib, 'camera.dng'), 600, 400);
  const junk = Buffer.alloc(4096, 0x5a);
  const heads = {
    'fuji.raf': Buffer.from('FUJIFILMCCD-RAW 0201FF383501', 'latin1'),
    'olympus.orf': Buffer.from('IIRO\x08\0\0\0', 'latin1'),
    'panasonic.rw2': Buffer.from('IIU\0\x08\0\0\0', 'latin1'),
    'canon.cr3': Buffer.from('\0\0\0\x18ftypcrx \0\0\0\x01crx isom', 'latin1'),
  };
  for (const [name, head] of Object.entries(heads)) fs.writeFileSync(path.join(lib, name), Buffer.concat([head, junk]));
  fs.copyFileSync(S.makeMedia(S.tempDir(t)).mp4, path.join(lib, 'a video.nef'));
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const by = Object.fromEntries((await S.listFolder(server.port, lib)).json.entries.map((e) => [e.name, e]));
  const cases = [
    ['camera.dng', 'image', 'image/tiff'], ['fuji.raf', 'image', 'image/x-fuji-raf'],
    ['olympus.orf', 'image', 'image/x-olympus-orf'], ['panasonic.rw2', 'image', 'image/x-panasonic-rw2'],
    ['canon.cr3', 'image', 'image/x-canon-cr3'], ['a video.nef', 'video', 'video/mp4'],
  ];
  for (const [name, kind, mime] of cases) {
    assert.strictEqual(by[name].kind, kind, name);
    assert.strictEqual(by[name].mime, mime, name);
  }
  const thumb = await S.request(server.port, `/api/thumb?path=${S.q(path.join(lib, 'camera.dng'))}`);
  assert.strictEqual(thumb.headers['content-type'], 'image/jpeg', thumb.headers['x-trovia-placeholder']);
  assert.deepStrictEqual(S.jpegSize(thumb.body), { width: 256, height: 171 });
});

test('a first run offers the user\'s pictures, videos, music and documents folders that exist', async (t) => {
  const home = S.tempDir(t, 'trovia-home-');
  for (const dir of ['Pictures', 'Filme', 'Music', 'Videos']) fs.mkdirSync(path.join(home, dir));
  fs.mkdirSync(path.join(home, '.config'));
  // The videos folder has another name here; no documents folder exists.
  fs.writeFileSync(path.join(home, '.config', 'user-dirs.dirs'),
    'XDG_VIDEOS_DIR="$HOME/Filme"\nXDG_MUSIC_DIR="$HOME/Music"\n');
  const server = await S.startServer(t, { home, settings: null });
  assert.deepStrictEqual((await S.request(server.port, '/api/prefs')).json.folders, [], 'nothing chosen yet');
  const offered = (await S.request(server.port, '/api/user-folders')).json.folders;
  assert.deepStrictEqual(offered.map((f) => f.path), ['Pictures', 'Filme', 'Music'].map((d) => path.join(home, d)));
  // Without any of them, none.
  const bare = await S.startServer(t, { settings: null });
  assert.deepStrictEqual((await S.request(bare.port, '/api/user-folders')).json.folders, []);
});
