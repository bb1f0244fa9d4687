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
  for (let i = 0; i < 3 && passed[passed.length - 1] !== 'player-close'; i += 1) {
    await page.keyboard.press('Tab');
    passed.push(await page.evaluate(() => document.activeElement.id));
  }
  assert.deepStrictEqual(passed, ['player-seek', 'player-close']);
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
