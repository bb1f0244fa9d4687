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
const { VIDEOS, SONGS, makeCorpus } = require('./corpus');

test('every kind of video and music plays in the browser from its tile', async (t) => {
  const lib = S.tempDir(t, 'trovia-a11y-');
  makeCorpus(lib);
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
