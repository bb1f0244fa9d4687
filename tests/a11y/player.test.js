'use strict';
// Video and music played in the real browser, by keyboard: a video opens
// in the viewer and plays, Space pauses it, the arrows and the position
// slider seek (the browser asks the server for the bytes further on with a
// range request), F goes full screen and Escape goes back to its tile.
// Music plays in the player at the foot of the page, goes on to the next
// track of its folder, and stays while other folders are browsed. What the
// browser cannot decode is said, with a way out.

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const S = require('../server/support');
const B = require('./browser');
const F = require('./fixtures');

const encode = (p) => encodeURIComponent(p).replace(/%2F/g, '/');

async function mediaPage(t, seconds = 4) {
  const lib = F.makeLibrary(t);
  // Long videos are made of noise: too many bytes for the browser to
  // load ahead whole, so that a seek needs a range of its own.
  const m = F.makeMediaFolder(t, lib.root, { seconds, noise: seconds > 10 });
  const server = await S.startServer(t, { settings: { folders: [m.media, lib.photos] } });
  const browser = await B.launchBrowser(t);
  const page = await B.openPage(browser, server, `/face/index.html#path=${encode(m.media)}`);
  await page.waitForFunction(() => document.querySelectorAll('#grid .tile').length >= 4, { timeout: 60000 });
  await B.settled(page);
  // Every answer to the file requests, as the browser got it.
  const ranges = [];
  page.on('response', (res) => {
    if (res.url().includes('/api/file?')) ranges.push({ url: res.url(), status: res.status(), range: res.headers()['content-range'] });
  });
  return { lib, m, server, page, ranges };
}

// Focuses the tile of the file named `name` (its tooltip; music shows its
// title) by keyboard (Tab to the grid, arrows along it) and presses Enter.
async function openTile(page, name) {
  const at = await page.evaluate((n) => [...document.querySelectorAll('#grid .tile')]
    .findIndex((t) => t.title === n), name);
  assert.ok(at >= 0, `${name} is shown`);
  await page.focus('#grid .tile[tabindex="0"]');
  await page.keyboard.press('Home');
  for (let i = 0; i < at; i += 1) await page.keyboard.press('ArrowRight');
  const focused = await page.evaluate(() => document.activeElement.title);
  assert.strictEqual(focused, name);
  await page.keyboard.press('Enter');
}

const videoState = (page) => page.evaluate(() => {
  const v = document.getElementById('viewer-video');
  return { paused: v.paused, time: v.currentTime, duration: v.duration, src: v.getAttribute('src') };
});

test('a video plays in the viewer, by keyboard, with seeking, full screen and Escape', async (t) => {
  const { page, ranges } = await mediaPage(t, 30);
  await openTile(page, 'clip.webm');
  await page.waitForSelector('#viewer:not(.hidden) #viewer-video:not(.hidden)');
  // It plays: its time advances.
  await page.waitForFunction(() => {
    const v = document.getElementById('viewer-video');
    return !v.paused && v.currentTime > 0.5;
  }, { timeout: 60000 });
  assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'video-play');
  assert.strictEqual(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Pause');
  // Space on the play button pauses, and again plays.
  // (The button follows the video's pause event, which comes a moment after
  // the video is paused.)
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.getElementById('viewer-video').paused
    && document.activeElement.getAttribute('aria-label') === 'Play', { timeout: 60000 });

  // The slider seeks to the middle: the browser asks for bytes further on.
  await page.keyboard.press('Tab');
  assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'video-seek');
  const before = ranges.length;
  await page.evaluate(() => {
    const s = document.getElementById('video-seek');
    s.value = String(Math.floor(Number(s.max) / 2));
    s.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.waitForFunction(() => {
    const v = document.getElementById('viewer-video');
    return !v.seeking && Math.abs(v.currentTime - 15) < 1;
  }, { timeout: 60000 });
  // The arrows on the slider move it on; Space plays from there.
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => {
    const v = document.getElementById('viewer-video');
    return !v.paused && v.currentTime > 16;
  }, { timeout: 60000 });
  const later = ranges.slice(before).filter((r) => r.status === 206 && Number(/^bytes (\d+)-/.exec(r.range || '')?.[1]) > 0);
  assert.ok(later.length > 0, `a range request from the middle: ${JSON.stringify(ranges)}`);

  // Off the slider, the arrows move five seconds.
  await page.keyboard.down('Shift');
  await page.keyboard.press('Tab');
  await page.keyboard.up('Shift');
  assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'video-play');
  const at = (await videoState(page)).time;
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction((was) => document.getElementById('viewer-video').currentTime < was - 3, {}, at);

  // F goes full screen, Escape leaves it, and Escape again goes back to the tile.
  await page.keyboard.press('f');
  await page.waitForFunction(() => document.fullscreenElement === document.getElementById('viewer'));
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.fullscreenElement);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#viewer.hidden');
  const back = await page.evaluate(() => ({
    name: document.activeElement.querySelector('.name')?.textContent, src: document.getElementById('viewer-video').getAttribute('src'),
  }));
  assert.deepStrictEqual(back, { name: 'clip.webm', src: null });
});

test('music plays on into the next track, and stays while other folders are browsed', async (t) => {
  const { lib, page } = await mediaPage(t);
  await openTile(page, 'song 1.ogg');
  await page.waitForSelector('#player:not(.hidden)');
  const playing = () => page.evaluate(() => ({
    name: document.getElementById('player-name').textContent,
    paused: document.getElementById('player-audio').paused,
    time: document.getElementById('player-audio').currentTime,
  }));
  await page.waitForFunction(() => !document.getElementById('player-audio').paused
    && document.getElementById('player-audio').currentTime > 0.3, { timeout: 60000 });
  // The name is the title from the tags.
  assert.strictEqual((await playing()).name, 'Evening Song');
  // Another folder: the player stays and goes on.
  await page.evaluate((p) => { location.hash = `path=${encodeURIComponent(p)}`; }, lib.photos);
  await page.waitForFunction(() => [...document.querySelectorAll('#grid .tile .name')].some((n) => n.textContent === 'photo 1.png'));
  assert.strictEqual(await page.evaluate(() => document.getElementById('player').classList.contains('hidden')), false);
  // Preferences, asked for while it plays, open beside the library: the
  // music goes on.
  const opened = new Promise((resolve) => page.browser().once('targetcreated', (target) => resolve(target.url())));
  await page.click('header.top nav a[href="prefs.html"]');
  assert.match(await opened, /\/face\/prefs\.html$/);
  assert.strictEqual(await page.evaluate(() => location.pathname), '/face/index.html');
  assert.strictEqual((await playing()).paused, false);
  // (Back to the library's tab, where the page's waits can run.)
  await page.bringToFront();
  // At the end of the first track the next of its folder follows.
  await page.waitForFunction(() => document.getElementById('player-name').textContent === 'Caf\u00e9 Song', { timeout: 60000 });
  await page.waitForFunction(() => !document.getElementById('player-audio').paused
    && document.getElementById('player-audio').currentTime > 0.3, { timeout: 60000 });
  // Its controls are reached by keyboard: pause, and close.
  await page.focus('#player-play');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('player-audio').paused);
  // The last track has no next one: its button is left out.
  const passed = [];
  for (let i = 0; i < 6 && passed[passed.length - 1] !== 'player-close'; i += 1) {
    await page.keyboard.press('Tab');
    passed.push(await page.evaluate(() => document.activeElement.id));
  }
  assert.deepStrictEqual(passed, ['player-seek', 'player-shuffle', 'player-repeat', 'player-volume', 'player-close']);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#player.hidden');
});

test('what the browser cannot decode is said, with a download or the file\'s folder', async (t) => {
  const { m, server, page } = await mediaPage(t);
  // An MP4 whose H.264 this browser may lack; and a file that only claims to be a video.
  const h264 = await page.evaluate(() => document.createElement('video').canPlayType('video/mp4; codecs="avc1.42E01E"'));
  await openTile(page, 'clip.mp4');
  if (h264) {
    await page.waitForFunction(() => document.getElementById('viewer-video').currentTime > 0.3, { timeout: 60000 });
  } else {
    await page.waitForSelector('#viewer-problem:not(.hidden)', { timeout: 60000 });
  }
  await page.keyboard.press('Escape');
  await page.waitForSelector('#viewer.hidden');
  // A file with a video's name and no video inside cannot play.
  const fs = require('node:fs');
  fs.copyFileSync(m.webm, path.join(m.media, 'zz broken.webm'));
  fs.truncateSync(path.join(m.media, 'zz broken.webm'), 300);
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => [...document.querySelectorAll('#grid .tile .name')].some((n) => n.textContent === 'zz broken.webm'));
  await openTile(page, 'zz broken.webm');
  await page.waitForSelector('#viewer-problem:not(.hidden)', { timeout: 60000 });
  const link = await page.evaluate(() => {
    const a = document.querySelector('#viewer-problem a');
    return a && { href: a.getAttribute('href'), text: a.textContent };
  });
  assert.ok(link && /download=1/.test(link.href), JSON.stringify(link));
  // The link is reached by keyboard from the viewer's controls.
  let reached = false;
  for (let i = 0; i < 12 && !reached; i += 1) {
    await page.keyboard.press('Tab');
    reached = await page.evaluate(() => document.activeElement.closest('#viewer-problem') !== null);
  }
  assert.ok(reached, 'the download link takes the focus');
  const res = await S.request(server.port, link.href);
  assert.strictEqual(res.status, 200);
  assert.match(res.headers['content-disposition'], /^attachment/);
});

// What the browser cannot play as it is (an MPEG-4 AVI of an old camera)
// is converted by the server and plays: its picture shows, the slider
// shows the file's whole length, a seek starts the conversion again at the
// new time, it plays to its end, and closing the viewer ends the
// conversion.
test('a video the browser cannot play as it is is converted, seeks and plays to its end', async (t) => {
  const { execFileSync } = require('node:child_process');
  const fs = require('node:fs');
  const { m, page } = await mediaPage(t);
  const avi = path.join(m.media, 'old camera.avi');
  execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=6',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100:duration=6', '-c:v', 'mpeg4', '-c:a', 'libmp3lame', avi]);
  const asIs = await page.evaluate(() => document.createElement('video').canPlayType('video/x-msvideo'));
  assert.strictEqual(asIs, '', 'this browser does not play AVI as it is');
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => [...document.querySelectorAll('#grid .tile .name')].some((n) => n.textContent === 'old camera.avi'));
  await openTile(page, 'old camera.avi');
  await page.waitForFunction(() => {
    const v = document.getElementById('viewer-video');
    return v.getAttribute('src').startsWith('/api/stream?') && v.currentTime > 0.3 && v.videoWidth === 320;
  }, { timeout: 60000 });
  const slider = await page.evaluate(() => Number(document.getElementById('video-seek').max));
  assert.strictEqual(slider, 6, 'the slider shows the whole file');
  // A seek with the slider: the conversion starts again from there.
  await page.evaluate(() => {
    const s = document.getElementById('video-seek');
    s.value = '3';
    s.dispatchEvent(new Event('change'));
  });
  await page.waitForFunction(() => /&t=3\.0$/.test(document.getElementById('viewer-video').getAttribute('src')), { timeout: 60000 });
  await page.waitForFunction(() => document.getElementById('viewer-video').ended, { timeout: 60000 });
  const shown = await page.evaluate(() => document.getElementById('video-time').textContent);
  assert.match(shown, /^0:0[56] \/ 0:06$/);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#viewer.hidden');
  await S.waitFor('no conversion left', () => !fs.readdirSync('/proc').some((pid) => {
    try { return /^ffmpeg$/.test(fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim()); } catch { return false; }
  }));
});

// The player's modes: the cover of the track in the bar, a volume kept for
// the next visit, a track repeated, the list repeated from its start, and
// a shuffled order that still begins with the chosen track.
test('the player shows the cover, keeps its volume, repeats and shuffles', async (t) => {
  const { page } = await mediaPage(t);
  await openTile(page, 'song 2.mp3');
  await page.waitForSelector('#player:not(.hidden)');
  const audioState = () => page.evaluate(() => {
    const a = document.getElementById('player-audio');
    return { name: document.getElementById('player-name').textContent, time: a.currentTime, paused: a.paused, volume: a.volume };
  });
  // The red cover of the MP3's tags.
  await page.waitForFunction(() => {
    const c = document.getElementById('player-cover');
    return !c.hidden && c.naturalWidth > 0;
  }, { timeout: 60000 });
  // The volume, by keyboard, and kept.
  await page.focus('#player-volume');
  for (let i = 0; i < 12; i += 1) await page.keyboard.press('ArrowLeft');
  assert.strictEqual((await audioState()).volume, 0.4);
  // Repeat one: the track starts again at its end.
  await page.click('#player-repeat');
  await page.click('#player-repeat');
  assert.strictEqual(await page.evaluate(() => document.getElementById('player-repeat').textContent), 'Repeat one');
  await page.waitForFunction(() => document.getElementById('player-audio').currentTime > 2.5, { timeout: 60000 });
  await page.waitForFunction(() => {
    const a = document.getElementById('player-audio');
    return !a.paused && a.currentTime > 0.1 && a.currentTime < 2;
  }, { timeout: 60000 });
  assert.strictEqual((await audioState()).name, 'Caf\u00e9 Song');
  // Repeat the list: the last track's Next goes to the first.
  await page.click('#player-repeat');
  await page.click('#player-repeat');
  assert.strictEqual(await page.evaluate(() => document.getElementById('player-repeat').getAttribute('aria-pressed')), 'true');
  assert.strictEqual(await page.evaluate(() => document.getElementById('player-next').disabled), false);
  await page.click('#player-next');
  await page.waitForFunction(() => document.getElementById('player-name').textContent === 'Evening Song', { timeout: 60000 });
  // Shuffled, the list keeps the playing track and the other.
  await page.click('#player-shuffle');
  assert.strictEqual(await page.evaluate(() => document.getElementById('player-shuffle').getAttribute('aria-pressed')), 'true');
  await page.click('#player-next');
  await page.waitForFunction(() => document.getElementById('player-name').textContent === 'Caf\u00e9 Song', { timeout: 60000 });
  // The next visit has the same volume and modes.
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelectorAll('#grid .tile').length >= 4, { timeout: 60000 });
  assert.strictEqual(await page.evaluate(() => document.getElementById('player-audio').volume), 0.4);
  assert.strictEqual(await page.evaluate(() => document.getElementById('player-shuffle').getAttribute('aria-pressed')), 'true');
});

// A film with two sound tracks and subtitles inside and beside it: the
// viewer offers both choices by language, shows the chosen subtitles and
// plays the chosen sound track; a long film starts again where it was left.
test('sound tracks, subtitles and the place a long film was left', async (t) => {
  const { execFileSync } = require('node:child_process');
  const fs = require('node:fs');
  const { m, page } = await mediaPage(t);
  const ff = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', ...args]);
  const srt = (text) => `1\n00:00:00,500 --> 00:00:05,000\n${text}\n`;
  const inside = path.join(m.media, '.inside.srt');
  fs.writeFileSync(inside, srt('Hello from inside'));
  fs.writeFileSync(path.join(m.media, 'film.en.srt'), srt('Hello from beside'));
  ff('-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=6', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=6',
    '-f', 'lavfi', '-i', 'sine=frequency=880:duration=6', '-i', inside, '-map', '0:v', '-map', '1:a', '-map', '2:a', '-map', '3:s',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'libvorbis', '-c:s', 'srt',
    '-metadata:s:a:0', 'language=eng', '-metadata:s:a:1', 'language=fre', '-metadata:s:a:1', 'title=Commentary',
    '-metadata:s:s:0', 'language=eng', path.join(m.media, 'film.mkv'));
  fs.rmSync(inside);
  ff('-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=5:duration=660', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    '-g', '25', path.join(m.media, 'long film.mp4'));
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => [...document.querySelectorAll('#grid .tile .name')].some((n) => n.textContent === 'long film.mp4'));

  await openTile(page, 'film.mkv');
  await page.waitForFunction(() => !document.getElementById('video-subtitles').classList.contains('hidden'), { timeout: 60000 });
  const options = await page.evaluate(() => ['video-audio', 'video-subtitles'].map((id) => [...document.getElementById(id).options].map((o) => o.textContent)));
  assert.deepStrictEqual(options, [['English', 'French \u2014 Commentary'], ['No subtitles', 'English', 'English (film.en.srt)']]);
  await page.select('#video-subtitles', '1');
  await page.waitForFunction(() => {
    const track = document.querySelector('#viewer-video track');
    return track && track.track.cues && track.track.cues.length > 0 && track.track.cues[0].text === 'Hello from beside';
  }, { timeout: 60000 });
  await page.select('#video-audio', '1');
  await page.waitForFunction(() => /&a=1(&|$)/.test(document.getElementById('viewer-video').getAttribute('src'))
    && document.getElementById('viewer-video').currentTime > 0.3, { timeout: 60000 });
  await page.keyboard.press('Escape');
  await page.waitForSelector('#viewer.hidden');

  // The long film, left at two minutes, goes on from there.
  await openTile(page, 'long film.mp4');
  await page.waitForFunction(() => document.getElementById('viewer-video').readyState >= 1, { timeout: 60000 });
  await page.evaluate(() => { document.getElementById('viewer-video').currentTime = 120; });
  await page.waitForFunction(() => document.getElementById('viewer-video').currentTime > 126, { timeout: 60000 });
  await page.keyboard.press('Escape');
  await page.waitForSelector('#viewer.hidden');
  await openTile(page, 'long film.mp4');
  await page.waitForFunction(() => document.getElementById('viewer-video').currentTime > 115, { timeout: 60000 });
});
