'use strict';
// Every kind of video and music people have, made by Debian's encoders,
// plays in the browser from its tile: what the browser plays as it is, as
// it is; the rest through the server's conversion. Each plays (its time
// runs) and a video shows its picture.

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const S = require('../server/support');
const B = require('./browser');

const encode = (p) => encodeURIComponent(p).replace(/%2F/g, '/');
const SECONDS = 3;
const picture = (size = '320x240', rate = 25) => ['-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=${rate}:duration=${SECONDS}`];
const sound = (rate = 48000) => ['-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=${rate}:duration=${SECONDS}`];
const h264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'];

// Name, then ffmpeg's arguments before the output file.
const VIDEOS = [
  ['H.264 AAC.mp4', [...picture(), ...sound(), ...h264, '-c:a', 'aac']],
  ['VP9 Opus.webm', [...picture(), ...sound(), '-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-cpu-used', '8', '-c:a', 'libopus']],
  ['HEVC.mkv', [...picture(), ...sound(), '-c:v', 'libx265', '-preset', 'ultrafast', '-c:a', 'aac']],
  ['HEVC phone.mp4', [...picture(), ...sound(), '-c:v', 'libx265', '-preset', 'ultrafast', '-tag:v', 'hvc1', '-c:a', 'aac']],
  ['QuickTime.mov', [...picture(), ...sound(), ...h264, '-c:a', 'aac']],
  ['ProRes.mov', [...picture(), ...sound(), '-c:v', 'prores_ks', '-profile:v', '0', '-c:a', 'pcm_s16le']],
  ['broadcast.ts', [...picture(), ...sound(), ...h264, '-c:a', 'aac']],
  ['AVCHD.m2ts', [...picture(), ...sound(), ...h264, '-c:a', 'ac3', '-f', 'mpegts', '-mpegts_m2ts_mode', '1']],
  ['DVD.vob', [...picture('720x576'), ...sound(), '-c:v', 'mpeg2video', '-c:a', 'mp2', '-f', 'vob']],
  ['MPEG-1.mpg', [...picture(), ...sound(44100), '-c:v', 'mpeg1video', '-c:a', 'mp2']],
  ['Flash.flv', [...picture(), ...sound(44100), '-c:v', 'flv1', '-c:a', 'libmp3lame']],
  ['Windows.wmv', [...picture(), ...sound(44100), '-c:v', 'wmv2', '-c:a', 'wmav2']],
  ['camera.avi', [...picture(), ...sound(44100), '-c:v', 'mpeg4', '-c:a', 'libmp3lame']],
  ['Theora.ogv', [...picture(), ...sound(), '-c:v', 'libtheora', '-c:a', 'libvorbis']],
  ['phone.3gp', [...picture('176x144', 15), ...sound(8000), '-c:v', 'h263', '-c:a', 'aac', '-ac', '1']],
  ['AV1.mkv', [...picture(), ...sound(), '-c:v', 'libsvtav1', '-preset', '12', '-c:a', 'libopus']],
];
const SONGS = [
  ['song.mp3', [...sound(), '-c:a', 'libmp3lame']],
  ['song.flac', [...sound(), '-c:a', 'flac']],
  ['song.ogg', [...sound(), '-c:a', 'libvorbis']],
  ['song.opus', [...sound(), '-c:a', 'libopus']],
  ['song.wav', [...sound(), '-c:a', 'pcm_s16le']],
  ['song.aiff', [...sound(), '-c:a', 'pcm_s16be']],
  ['song.au', [...sound(), '-c:a', 'pcm_s16be']],
  ['song.wma', [...sound(44100), '-c:a', 'wmav2']],
  ['song.ac3', [...sound(), '-c:a', 'ac3']],
  ['song AAC.m4a', [...sound(), '-c:a', 'aac']],
  ['song ALAC.m4a', [...sound(), '-c:a', 'alac']],
  ['song.mka', [...sound(), '-c:a', 'libvorbis']],
];

test('every kind of video and music plays in the browser from its tile', async (t) => {
  const lib = S.tempDir(t, 'trovia-a11y-');
  for (const [name, args] of [...VIDEOS, ...SONGS]) {
    execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', ...args, path.join(lib, name)]);
  }
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const browser = await B.launchBrowser(t);
  const page = await B.openPage(browser, server, `/face/index.html#path=${encode(lib)}`);
  const total = VIDEOS.length + SONGS.length;
  await page.waitForFunction((n) => document.querySelectorAll('#grid .tile').length === n
    && ![...document.querySelectorAll('#grid .tile')].some((x) => x.classList.contains('file')), { timeout: 120000 }, total);
  const failed = [];
  for (const [name] of [...VIDEOS, ...SONGS]) {
    const video = VIDEOS.some(([v]) => v === name);
    await page.evaluate((n) => [...document.querySelectorAll('#grid .tile')].find((x) => x.title === n || x.getAttribute('aria-label') === n
      || x.querySelector('.name').textContent === n).click(), name);
    const ok = await page.waitForFunction((isVideo) => {
      const m = document.getElementById(isVideo ? 'viewer-video' : 'player-audio');
      return m.currentTime > 0.3 && !m.paused && (!isVideo || m.videoWidth > 0);
    }, { timeout: 60000 }, video).then(() => true, () => false);
    const how = await page.evaluate((isVideo) => (document.getElementById(isVideo ? 'viewer-video' : 'player-audio').getAttribute('src') || '')
      .startsWith('/api/stream') ? 'converted' : 'as it is', video);
    if (!ok) failed.push(`${name} (${how})`);
    else console.log(`${name}: plays ${how}`);
    if (video) {
      await page.keyboard.press('Escape');
      await page.waitForSelector('#viewer.hidden');
    } else {
      await page.click('#player-close');
      await page.waitForSelector('#player.hidden');
    }
  }
  assert.deepStrictEqual(failed, [], `these did not play: ${failed.join(', ')}`);
});

// A file the server is still reading when the page comes (its facts reader
// slow) is shown at once by its name, and its tile gets the song's title
// once the facts are in, without a reload.
test('a tile whose facts come late gets them without a reload', async (t) => {
  const F = require('./fixtures');
  const lib = F.makeLibrary(t);
  const m = F.makeMediaFolder(t, lib.root);
  const slow = path.join(S.tempDir(t), 'slow-probe');
  fs.writeFileSync(slow, '#!/bin/sh\necho ready\nexec sleep 3600\n', { mode: 0o755 });
  const server = await S.startServer(t, { settings: { folders: [m.media] }, env: { TROVIA_PROBE: slow, TROVIA_PROBE_TIMEOUT_MS: '1500' } });
  const browser = await B.launchBrowser(t);
  const page = await B.openPage(browser, server, `/face/index.html#path=${encode(m.media)}`);
  await page.waitForFunction(() => document.querySelectorAll('#grid .tile').length >= 4, { timeout: 60000 });
  assert.ok(await page.evaluate(() => state.entries.some((e) => e.pending)), 'the first page came before the facts');
  await page.waitForFunction(() => [...document.querySelectorAll('#grid .tile .name')].some((n) => n.textContent === 'Evening Song')
    && !state.entries.some((e) => e.pending), { timeout: 60000 });
});
