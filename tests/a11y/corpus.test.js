'use strict';
// Every kind of video and music people have, made by Debian's encoders,
// plays in the browser from its tile: what the browser plays as it is, as
// it is; the rest through the server's conversion. Each plays (its time
// runs) and a video shows its picture.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const S = require('../server/support');
const B = require('./browser');

const encode = (p) => encodeURIComponent(p).replace(/%2F/g, '/');
const { VIDEOS, SONGS, PHOTOS, makeCorpus, makePhotos } = require('./corpus');

// The corpus in a folder of its own, shown by the real server in a page.
async function corpusPage(t) {
  const lib = S.tempDir(t, 'trovia-a11y-');
  makeCorpus(lib);
  makePhotos(lib);
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const browser = await B.launchBrowser(t);
  return B.openPage(browser, server, `/face/index.html#path=${encode(lib)}`);
}

test('every kind of video and music plays in the browser from its tile', async (t) => {
  const page = await corpusPage(t);
  const total = VIDEOS.length + SONGS.length + PHOTOS.length;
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

// Every video's tile shows a frame of the video, none of them black (one
// is black for its first half), and the camera raw photo its own picture
// in its own shape: the pictures as the page drew them, from its tiles.
test('every video and the camera raw photo show a picture of themselves in their tiles', async (t) => {
  const page = await corpusPage(t);
  await page.setViewport({ width: 1600, height: 2400 });
  const names = [...VIDEOS.map(([n]) => n), ...PHOTOS];
  // Each tile's picture once loaded: its type, sides and how much of it
  // is brighter than a dark grey.
  const pictures = await page.evaluate(async (wanted) => {
    const deadline = Date.now() + 120000;
    const tileOf = (n) => [...document.querySelectorAll('#grid .tile')].find((x) => x.querySelector('.name')?.textContent === n);
    const out = {};
    for (const n of wanted) {
      let img;
      tileOf(n)?.scrollIntoView();
      while (!(img = tileOf(n)?.querySelector('img')) || !img.complete || !img.naturalWidth) {
        if (Date.now() > deadline) return { timedOut: n };
        await new Promise((r) => setTimeout(r, 100));
      }
      const res = await fetch(img.currentSrc);
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      const px = g.getImageData(0, 0, canvas.width, canvas.height).data;
      let bright = 0;
      for (let i = 0; i < px.length; i += 4) if (0.299 * px[i] + 0.587 * px[i + 1] + 0.114 * px[i + 2] > 40) bright += 1;
      const lumaAt = (x, y) => { const d = g.getImageData(x, y, 1, 1).data; return 0.299 * d[0] + 0.587 * d[1] + 0.114 * d[2]; };
      out[n] = { type: res.headers.get('content-type'), width: img.naturalWidth, height: img.naturalHeight,
        bright: bright / (px.length / 4), left: lumaAt(5, img.naturalHeight >> 1), right: lumaAt(img.naturalWidth - 5, img.naturalHeight >> 1) };
    }
    return out;
  }, names);
  assert.strictEqual(pictures.timedOut, undefined, `no picture for ${pictures.timedOut}`);
  for (const n of names) {
    const p = pictures[n];
    assert.strictEqual(p.type, 'image/jpeg', `${n}: ${JSON.stringify(p)}`);
    assert.ok(p.bright > 0.2, `${n} is shown dark: ${JSON.stringify(p)}`);
  }
  // The raw photo: 600 x 400, bright on the left, dark on the right.
  const raw = pictures[PHOTOS[0]];
  assert.ok(Math.abs(raw.width / raw.height - 1.5) < 0.02, JSON.stringify(raw));
  assert.ok(raw.left > 150 && raw.right < 100, JSON.stringify(raw));
  assert.strictEqual(await page.evaluate((n) => state.entries.find((e) => e.name === n).kind, PHOTOS[0]), 'image');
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
