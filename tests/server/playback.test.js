'use strict';
// Files the page's engine cannot play, converted on the fly: a video whose
// pictures are H.264 is put into a fragmented MP4 as it is, other video is
// transcoded to H.264 and AAC, music to Opus in Ogg; each plays from the
// time asked for. What cannot be converted is said in plain words; only a
// few transcodes run at once and a further one is told to wait; a
// conversion ends with its client.

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const S = require('./support');

const ff = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', ...args]);
const picture = (seconds, size = '320x240') => ['-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=25:duration=${seconds}`];
const sound = (seconds) => ['-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${seconds}`];

function probe(file) {
  const out = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration:stream=codec_type,codec_name,width,height',
    '-of', 'json', file], { encoding: 'utf8' }));
  return { duration: Number(out.format.duration), streams: out.streams.map((s) => `${s.codec_type}:${s.codec_name}`).sort() };
}

// The converted bytes of `file` from `t` seconds on, saved for ffprobe.
async function converted(server, dir, file, t, extra = '') {
  const res = await S.request(server.port, `/api/stream?path=${S.q(file)}${t ? `&t=${t}` : ''}${extra}`);
  const out = path.join(dir, `${path.basename(file)}.${t || 0}.out`);
  fs.writeFileSync(out, res.body);
  return { res, out };
}

// The conversions running now: processes whose command reads descriptor 3.
function conversions() {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let cmd;
    let name;
    try {
      cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    } catch { continue; }
    if (/^ff(mpeg|probe)$/.test(name) && cmd.includes('/proc/self/fd/3')) found.push(Number(pid));
  }
  return found;
}

test('what the engine cannot play is converted, from the time asked for', async (t) => {
  const lib = S.tempDir(t);
  const files = {
    ts: path.join(lib, 'holiday.ts'),
    avi: path.join(lib, 'old camera.avi'),
    mpg: path.join(lib, 'dvd.mpg'),
    ogg: path.join(lib, 'song.ogg'),
  };
  ff(...picture(4), ...sound(4), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', files.ts);
  ff(...picture(4), ...sound(4), '-c:v', 'mpeg4', '-c:a', 'libmp3lame', files.avi);
  ff(...picture(4), ...sound(4), '-c:v', 'mpeg2video', '-c:a', 'mp2', '-f', 'mpeg', files.mpg);
  ff(...sound(4), '-c:a', 'libvorbis', files.ogg);
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const cases = [
    { file: files.ts, mime: 'video/mp4', streams: ['audio:aac', 'video:h264'], plan: 'remux' },
    { file: files.avi, mime: 'video/mp4', streams: ['audio:aac', 'video:h264'], plan: 'video' },
    { file: files.mpg, mime: 'video/mp4', streams: ['audio:aac', 'video:h264'], plan: 'video' },
    { file: files.ogg, mime: 'audio/ogg', streams: ['audio:opus'], plan: 'audio' },
  ];
  for (const c of cases) {
    const whole = await converted(server, lib, c.file, 0);
    assert.strictEqual(whole.res.status, 200, `${c.file}: ${whole.res.body}`);
    assert.strictEqual(whole.res.headers['content-type'], c.mime, c.file);
    const got = probe(whole.out);
    assert.deepStrictEqual(got.streams, c.streams, c.file);
    assert.ok(Math.abs(got.duration - 4) < 0.6, `${c.file}: ${got.duration} s`);
    // From 2.5 s on: the rest of the file (a remux starts at the key frame
    // before, at most a second earlier).
    const rest = await converted(server, lib, c.file, 2.5);
    assert.strictEqual(rest.res.status, 200, c.file);
    assert.strictEqual(rest.res.headers['x-trovia-start'], '2.500');
    const left = probe(rest.out).duration;
    assert.ok(left > 0.5 && left < 2.6, `${c.file} from 2.5 s: ${left} s`);
    const log = fs.readFileSync(server.logFile, 'utf8');
    assert.match(log, new RegExp(`Converting ${path.basename(c.file)} for playing \\(${c.plan}\\)`));
  }
  assert.deepStrictEqual(conversions(), []);
});

test('what cannot be converted is said in plain words', async (t) => {
  const lib = S.tempDir(t);
  fs.writeFileSync(path.join(lib, 'broken.mkv'), Buffer.concat([Buffer.from([0x1a, 0x45, 0xdf, 0xa3]), Buffer.alloc(5000, 7)]));
  fs.writeFileSync(path.join(lib, 'notes.txt'), 'Nothing to see or hear.\n');
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  for (const name of ['broken.mkv', 'notes.txt']) {
    const res = await S.request(server.port, `/api/stream?path=${S.q(path.join(lib, name))}`);
    assert.strictEqual(res.status, 422, name);
    assert.match(res.json.error, /^This file cannot be converted for playing: (it has no picture or sound|its content is damaged)/, name);
  }
  const res = await S.request(server.port, `/api/stream?path=${S.q(path.join(lib, 'notes.txt'))}&t=-1`);
  assert.strictEqual(res.status, 400);
  assert.deepStrictEqual(conversions(), []);
});

test('a further transcode waits, and a conversion ends with its client', async (t) => {
  const lib = S.tempDir(t);
  const film = path.join(lib, 'film.avi');
  ff(...picture(120), ...sound(120), '-c:v', 'mpeg4', '-q:v', '10', '-c:a', 'libmp3lame', film);
  const server = await S.startServer(t, { settings: { folders: [lib] }, env: { TROVIA_MAX_CONVERSIONS: '1' } });
  // The first client reads the first bytes and holds the stream open.
  const first = await new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: server.port, path: `/api/stream?path=${S.q(film)}`,
      headers: { 'X-Trovia-Key': server.key } }, (res) => res.once('data', () => resolve({ req, res })));
    req.on('error', reject);
  });
  assert.strictEqual(first.res.statusCode, 200);
  assert.strictEqual(conversions().length, 1);
  const second = await S.request(server.port, `/api/stream?path=${S.q(film)}`);
  assert.strictEqual(second.status, 503);
  assert.strictEqual(second.headers['retry-after'], '2');
  assert.match(second.json.error, /Another file is being converted for playing/);
  // The client goes: its ffmpeg goes too, and the next one is served.
  first.req.destroy();
  await S.waitFor('the conversion to end with its client', () => conversions().length === 0);
  const third = await new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: server.port, path: `/api/stream?path=${S.q(film)}&t=60`,
      headers: { 'X-Trovia-Key': server.key } }, (res) => { resolve(res.statusCode); req.destroy(); });
    req.on('error', reject);
  });
  assert.strictEqual(third, 200);
  await S.waitFor('the last conversion to end', () => conversions().length === 0);
});

// Another account's file in a shared library folder: an HLS playlist
// named like a video, whose one segment is the user's own private film by
// its path. Run by the system's ffmpeg as it is, it would stream that film;
// the contained conversion sees none of the user's files.
test('a playlist of another account\'s reaches none of the user\'s files', async (t) => {
  const shared = S.tempDir(t);
  fs.chmodSync(shared, 0o1777);
  const own = S.tempDir(t);
  const secret = path.join(own, 'private film.ts');
  ff(...picture(2), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', secret);
  fs.chmodSync(secret, 0o600);
  const other = S.addAccount(t, 'lister');
  const evil = path.join(shared, 'holiday.ts');
  const playlist = `#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n${secret}\n#EXT-X-ENDLIST\n`;
  execFileSync(S.asAccount(other)[0], [...S.asAccount(other).slice(1), 'sh', '-c', 'cat >"$0"', evil], { input: playlist });
  assert.strictEqual(fs.statSync(evil).uid, other.uid);
  // As it is, ffmpeg follows the playlist to the film.
  const plain = execFileSync('ffprobe', ['-v', 'error', '-protocol_whitelist', 'file', '-show_entries', 'stream=codec_name',
    '-of', 'csv=p=0', evil], { encoding: 'utf8' });
  assert.match(plain, /h264/);
  const server = await S.startServer(t, { settings: { folders: [shared] } });
  const res = await S.request(server.port, `/api/stream?path=${S.q(evil)}`);
  assert.strictEqual(res.status, 422, String(res.body).slice(0, 200));
  assert.match(res.json.error, /^This file cannot be converted for playing/);
});

// A film with two sound tracks and text subtitles inside, and subtitles
// beside it: the tracks are listed with their languages, the second sound
// track is played when asked for, and both kinds of subtitles come as
// WebVTT, their times counted from where the stream starts.
test('sound tracks and subtitles, inside the film and beside it', async (t) => {
  const lib = S.tempDir(t);
  const film = path.join(lib, 'film.mkv');
  const srt = (text) => `1\n00:00:01,000 --> 00:00:03,000\n${text}\n`;
  fs.writeFileSync(path.join(lib, '.inside.srt'), srt('Hello from inside'));
  fs.writeFileSync(path.join(lib, 'film.en.srt'), srt('Hello from beside'));
  ff(...picture(4), '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=4',
    '-f', 'lavfi', '-i', 'sine=frequency=880:sample_rate=22050:duration=4', '-i', path.join(lib, '.inside.srt'),
    '-map', '0:v', '-map', '1:a', '-map', '2:a', '-map', '3:s', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    '-c:a', 'libvorbis', '-c:s', 'srt', '-metadata:s:a:0', 'language=eng', '-metadata:s:a:1', 'language=fre',
    '-metadata:s:a:1', 'title=Commentary', '-metadata:s:s:0', 'language=eng', film);
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const tracks = (await S.request(server.port, `/api/tracks?path=${S.q(film)}`)).json;
  assert.deepStrictEqual(tracks.audio.map((a) => [a.index, a.language, a.title]), [[0, 'eng', null], [1, 'fre', 'Commentary']]);
  assert.deepStrictEqual(tracks.subtitles.map((s) => [s.index, s.language]), [[0, 'eng']]);
  assert.deepStrictEqual(tracks.files.map((f) => [f.name, f.language]), [['film.en.srt', 'en']]);

  const second = await converted(server, lib, film, 0, '&a=1');
  assert.strictEqual(second.res.status, 200);
  const rate = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a', '-show_entries', 'stream=sample_rate', '-of', 'csv=p=0',
    second.out], { encoding: 'utf8' }).trim();
  assert.strictEqual(rate, '22050', 'the second sound track');
  assert.strictEqual((await S.request(server.port, `/api/stream?path=${S.q(film)}&a=2`)).status, 400);

  const inside = await S.request(server.port, `/api/subtitles?path=${S.q(film)}&track=0`);
  assert.strictEqual(inside.status, 200);
  assert.match(inside.headers['content-type'], /^text\/vtt/);
  assert.match(String(inside.body), /^WEBVTT[\s\S]*(00:)?01\.0\d\d --> (00:)?03\.0\d\d\nHello from inside/);
  const beside = await S.request(server.port, `/api/subtitles?path=${S.q(path.join(lib, 'film.en.srt'))}&t=0.5`);
  assert.strictEqual(beside.status, 200);
  assert.match(String(beside.body), /(00:)?00\.5\d\d --> (00:)?02\.5\d\d\nHello from beside/);
  // A file that is not subtitles is not read as subtitles.
  assert.strictEqual((await S.request(server.port, `/api/subtitles?path=${S.q(film)}`)).status, 400);
});
