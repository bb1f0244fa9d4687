'use strict';
// The server's facts of video and music come from the bundle's media probe:
// containers the server's own header parsers never read (MPEG-TS, M2TS,
// VOB, MPEG-PS, FLV, WMV, AIFF, AU, WMA, AC-3) are listed with their kind,
// duration and dimensions, whatever their names say; a server whose probe
// is missing or never answers still lists what its own parsers read.

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const S = require('./support');

const ff = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', ...args]);
const video = ['-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25:duration=1', '-f', 'lavfi', '-i', 'sine=duration=1'];
const tone = ['-f', 'lavfi', '-i', 'sine=duration=1'];

function probeLibrary(t) {
  const lib = S.tempDir(t);
  const at = (name) => path.join(lib, name);
  ff(...video, '-c:v', 'mpeg2video', '-c:a', 'mp2', '-f', 'mpegts', at('broadcast.ts'));
  ff(...video, '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'ac3', '-f', 'mpegts', '-mpegts_m2ts_mode', '1', at('camera.m2ts'));
  ff(...video, '-c:v', 'mpeg2video', '-c:a', 'ac3', '-f', 'vob', at('dvd.vob'));
  ff(...video, '-c:v', 'mpeg1video', '-c:a', 'mp2', '-f', 'mpeg', at('old.mpg'));
  ff(...video, '-c:v', 'flv1', '-c:a', 'libmp3lame', '-ar', '44100', at('flash.flv'));
  ff(...video, '-c:v', 'wmv2', '-c:a', 'wmav2', '-metadata', 'title=Windows Clip', at('windows.wmv'));
  ff(...tone, '-c:a', 'pcm_s16be', '-metadata', 'title=AIFF Title', at('pcm.aiff'));
  ff(...tone, '-c:a', 'pcm_s16be', at('sun.au'));
  ff(...tone, '-c:a', 'wmav2', '-metadata', 'artist=WMA Artist', at('windows.wma'));
  ff(...tone, '-c:a', 'ac3', at('dolby.ac3'));
  ff(...video, '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', '-f', 'mov', at('movie.mov'));
  // Content under a name that says nothing, and a name that lies.
  fs.copyFileSync(at('flash.flv'), at('mystery.bin'));
  fs.writeFileSync(at('not a stream.ts'), 'Plain text with a video name.\n');
  return lib;
}

async function listing(server, lib) {
  const res = await S.listFolder(server.port, lib);
  assert.strictEqual(res.status, 200);
  return Object.fromEntries(res.json.entries.map((e) => [e.name, e]));
}

test('containers read by the probe are listed as what they are, with duration, dimensions and tags', async (t) => {
  const lib = probeLibrary(t);
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const by = await listing(server, lib);
  const cases = [
    // name, kind, type, dimensions, tags
    ['broadcast.ts', 'video', 'video/mp2t', [160, 120], {}],
    ['camera.m2ts', 'video', 'video/mp2t', [160, 120], {}],
    ['dvd.vob', 'video', 'video/mpeg', [160, 120], {}],
    ['old.mpg', 'video', 'video/mpeg', [160, 120], {}],
    ['flash.flv', 'video', 'video/x-flv', [160, 120], {}],
    ['mystery.bin', 'video', 'video/x-flv', [160, 120], {}],
    ['windows.wmv', 'video', 'video/x-ms-asf', [160, 120], { title: 'Windows Clip' }],
    ['movie.mov', 'video', 'video/quicktime', [160, 120], {}],
    ['pcm.aiff', 'audio', 'audio/aiff', null, { title: 'AIFF Title' }],
    ['sun.au', 'audio', 'audio/basic', null, {}],
    ['windows.wma', 'audio', 'audio/x-ms-wma', null, { artist: 'WMA Artist' }],
    ['dolby.ac3', 'audio', 'audio/ac3', null, {}],
  ];
  for (const [name, kind, mime, size, tags] of cases) {
    const e = by[name];
    assert.ok(e, `${name} is listed`);
    assert.strictEqual(e.kind, kind, name);
    assert.strictEqual(e.mime, mime, name);
    const expected = S.probeDuration(path.join(lib, name));
    assert.ok(Math.abs(e.duration - expected) <= expected * 0.01 + 0.001, `${name}: ${e.duration} and ${expected}`);
    if (size) assert.deepStrictEqual([e.width, e.height], size, name);
    for (const [k, v] of Object.entries(tags)) assert.strictEqual(e[k], v, `${name} ${k}`);
  }
  assert.strictEqual(by['not a stream.ts'].kind, 'file');
  assert.strictEqual(by['not a stream.ts'].duration, undefined);
});

test('without a probe that answers, the server reads the headers it knows itself', async (t) => {
  const lib = probeLibrary(t);
  const m = S.makeMedia(lib, { seconds: 1 });
  // A probe that says it is ready and then never answers.
  const silent = path.join(S.tempDir(t), 'silent-probe');
  fs.writeFileSync(silent, '#!/bin/sh\necho ready\nexec sleep 3600\n', { mode: 0o755 });
  const home = S.tempDir(t, 'trovia-home-');
  let settings = { folders: [lib] };
  for (const env of [{ TROVIA_PROBE: path.join(lib, 'no such probe') }, { TROVIA_PROBE: silent, TROVIA_PROBE_TIMEOUT_MS: '500' }]) {
    const server = await S.startServer(t, { home, settings, env });
    settings = null;
    const by = await listing(server, lib);
    assert.strictEqual(by['song.mp3'].kind, 'audio', env.TROVIA_PROBE);
    assert.strictEqual(by['song.mp3'].title, 'Café Song');
    assert.ok(Math.abs(by['song.mp3'].duration - S.probeDuration(m.mp3)) < 0.1);
    assert.strictEqual(by['clip.mp4'].kind, 'video');
    // What only the probe reads is a plain file then.
    assert.strictEqual(by['mystery.bin'].kind, 'file');
    assert.strictEqual(server.child.exitCode, null);
    assert.strictEqual((await server.stop()).code, 0);
  }
  // Those facts were not remembered: with its probe back, the server reads
  // the file as what it is.
  const server = await S.startServer(t, { home, settings: null });
  assert.strictEqual((await listing(server, lib))['mystery.bin'].kind, 'video');
});

test('an Opus file\'s cover (a picture block in its comments) is its thumbnail', async (t) => {
  const lib = S.tempDir(t);
  const jpeg = path.join(lib, '.red.jpg');
  ff('-f', 'lavfi', '-i', 'color=c=#e02020:size=96x96', '-frames:v', '1', jpeg);
  const picture = fs.readFileSync(jpeg);
  const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
  const mime = Buffer.from('image/jpeg');
  const block = Buffer.concat([u32(3), u32(mime.length), mime, u32(0), u32(96), u32(96), u32(24), u32(0), u32(picture.length), picture]);
  const song = path.join(lib, 'cover.opus');
  ff(...tone, '-c:a', 'libopus', '-metadata', `METADATA_BLOCK_PICTURE=${block.toString('base64')}`, song);
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const thumb = await S.request(server.port, `/api/thumb?path=${S.q(song)}`);
  assert.strictEqual(thumb.headers['content-type'], 'image/jpeg', thumb.headers['x-trovia-placeholder']);
  const out = path.join(lib, '.thumb.jpg');
  fs.writeFileSync(out, thumb.body);
  const [r, g, b] = execFileSync('convert', [out, '-resize', '1x1!', '-format', '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]', 'info:'],
    { encoding: 'utf8' }).split(' ').map(Number);
  assert.ok(r > 180 && g < 80 && b < 80, `the red cover, not ${r} ${g} ${b}`);
});
