'use strict';
// Every page the application and a browser show, audited in the real
// browser in each state that matters (the viewer on a video, music
// playing among them) and in both colour schemes: no
// violation of impact serious or critical may remain. A failure names the
// page and its state, the rule and the element.

const test = require('node:test');
const assert = require('node:assert');
const S = require('../server/support');
const B = require('./browser');
const F = require('./fixtures');

const encode = (p) => encodeURIComponent(p).replace(/%2F/g, '/');

// Until a page has shown what it loads.
const READY = {
  library: () => document.querySelector('#grid .tile') || !document.querySelector('#message').classList.contains('hidden'),
  prefs: () => document.querySelector('#current-user').textContent !== '\u2026',
  about: () => document.querySelector('#versions tr'),
  minfo: () => document.querySelector('#facts tr') || !document.querySelector('#message').classList.contains('hidden'),
  status: () => true,
};

function states(lib, m) {
  return [
    ['library, a folder of video and music', `/face/index.html#path=${encode(m.media)}`, READY.library],
    ['library, the player open on a video', `/face/index.html#path=${encode(m.media)}`, READY.library, async (page) => {
      await page.click('#grid .tile.video');
      await page.waitForSelector('#viewer:not(.hidden) #viewer-video:not(.hidden)');
      await page.waitForFunction(() => document.getElementById('video-time').textContent !== '0:00 / \u2013');
    }],
    ['library, music playing', `/face/index.html#path=${encode(m.media)}`, READY.library, async (page) => {
      await page.click('#grid .tile.audio');
      await page.waitForSelector('#player:not(.hidden)');
      await page.waitForFunction(() => document.getElementById('player-audio').currentTime > 0);
    }],
    ['library, a folder of photos', '/face/index.html', READY.library],
    ['library, the picture viewer open', '/face/index.html', READY.library, async (page) => {
      await page.click('#grid .tile.image');
      await page.waitForSelector('#viewer:not(.hidden)');
    }],
    ['library, a folder with many entries', `/face/index.html#path=${encode(lib.many)}`, READY.library],
    ['library, a folder that cannot be shown', `/face/index.html#path=${encode(lib.gone)}`, READY.library],
    ['preferences in a browser', '/face/prefs.html', READY.prefs],
    ['preferences in the application', '/face/prefs.html', READY.prefs, null, { app: true }],
    ['media info of a photo', `/face/minfo.html?path=${encode(`${lib.photos}/photo 1.png`)}`, READY.minfo],
    ['media info of a PDF', `/face/minfo.html?path=${encode(`${lib.photos}/report.pdf`)}`, READY.minfo],
    ['media info without a file', '/face/minfo.html', READY.minfo],
    ['about', '/face/about.html', READY.about],
    ['status page, server stopped', F.statusPage(), READY.status, null, { app: true }],
    ['status page, server starting', F.statusPage('busy'), READY.status, null, { app: true }],
    ['status page, server error', F.statusPage(`!${encodeURIComponent('listen EADDRINUSE: address already in use')}`),
      READY.status, null, { app: true }],
  ];
}

test('no serious or critical audit violation on any page, light and dark', async (t) => {
  const lib = F.makeLibrary(t);
  const m = F.makeMediaFolder(t, lib.root);
  const server = await S.startServer(t, { settings: { folders: [...lib.folders, m.media] } });
  const browser = await B.launchBrowser(t);
  const failures = [];
  const counts = [];
  for (const [label, url, ready, prepare, options = {}] of states(lib, m)) {
    for (const scheme of ['light', 'dark']) {
      const page = await B.openPage(browser, server, url, { scheme, ...options });
      await page.waitForFunction(ready, { timeout: 60000 });
      await B.settled(page);
      if (prepare) await prepare(page);
      const violations = await B.auditPage(page);
      const n = violations.reduce((sum, v) => sum + v.nodes.length, 0);
      counts.push(`${n}\t${violations.map((v) => v.id).join(',') || '-'}\t${label} (${scheme})`);
      if (n) failures.push(B.describe(`${label} (${scheme})`, violations));
      await page.close();
    }
  }
  t.diagnostic(`serious or critical violations per page:\n${counts.join('\n')}`);
  if (failures.length) assert.fail(`\n${failures.join('\n')}`);
});
