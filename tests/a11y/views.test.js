'use strict';
// The library's views in the real browser against the real server and its
// index: search as one types (the newest question's answer only), the sort
// and the kind of a folder chosen by keyboard and kept by the server, the
// timeline under its months, artist to album to a track that plays, and a
// file written on disk showing in the open page without a reload. Each
// view passes the audit in both colour schemes; screenshots of each go to
// the screenshot folder.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const S = require('../server/support');
const B = require('./browser');
const F = require('./fixtures');

const SHOTS = process.env.TROVIA_SCREENSHOT_DIR || path.join(process.cwd(), 'screenshots');
const encode = (p) => encodeURIComponent(p).replace(/%2F/g, '/');

// The tiles shown, by their tooltip (a file's name), in order.
const shown = (page) => page.$$eval('#grid .tile', (all) => all.map((x) => x.title));
// The focused tile's file name, or the focused control's id.
const focusedTitle = (page) => page.evaluate(() => {
  const n = document.activeElement;
  return n.classList.contains('tile') ? n.title : n.id;
});

async function setUp(t) {
  const lib = F.makeViewsLibrary(t);
  const server = await S.startServer(t, { settings: { folders: lib.folders } });
  // The index has read every file, tags and dates included: its run is
  // done, and the songs are under their own artists (a song whose tags are
  // not read yet counts under "Unknown Artist").
  await S.waitFor('the library indexed', async () => {
    const progress = await S.request(server.port, '/api/progress');
    const index = progress.status === 200 && progress.json.index;
    if (!index || index.state !== 'watching' || index.done !== index.total) return false;
    const res = await S.request(server.port, '/api/timeline?limit=10');
    const songs = await S.request(server.port, '/api/artists');
    return res.status === 200 && res.json.total === 4
      && songs.json.entries.map((e) => e.artist).join() === 'Ada Lark,Nightjar';
  });
  const browser = await B.launchBrowser(t);
  return { lib, server, browser };
}

async function open(browser, server, hash, options) {
  const page = await B.openPage(browser, server, `/face/index.html${hash}`, options);
  await page.waitForFunction(() => document.querySelector('#grid .tile') || !document.querySelector('#message').classList.contains('hidden'),
    { timeout: 60000 });
  await B.settled(page);
  return page;
}

async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `views-${name}.png`) });
}

test('every view passes the audit, light and dark', async (t) => {
  const { lib, server, browser } = await setUp(t);
  const views = [
    ['search results', '#search=harbour'],
    ['timeline', '#timeline'],
    ['recently added', '#recent'],
    ['artists', '#artists'],
    ['an artist\'s albums', `#artist=${encode('Nightjar')}`],
    ['all albums', '#albums'],
    ['an album\'s tracks', `#album=${encode('Low Tide')}&artist=Nightjar&from`],
    ['a folder by date taken, photos only', `#path=${encode(lib.photos)}&kind=photo`],
    ['a search that finds nothing', '#search=zzzz'],
    ['the timeline at 200 % zoom', '#timeline', { zoom: 2 }],
  ];
  const failures = [];
  for (const [label, hash, options = {}] of views) {
    for (const scheme of ['light', 'dark']) {
      const page = await open(browser, server, hash, { scheme, ...options });
      // Pictures and covers drawn, for the screenshot.
      await page.waitForFunction(() => [...document.querySelectorAll('#grid img')].every((i) => !i.getAttribute('src') || i.complete),
        { timeout: 60000 });
      const violations = await B.auditPage(page);
      if (violations.length) failures.push(B.describe(`${label} (${scheme})`, violations));
      await shot(page, `${label.replace(/\W+/g, '-')}-${scheme}`);
      await page.close();
    }
  }
  if (failures.length) assert.fail(`\n${failures.join('\n')}`);
});

test('search as one types: by name before tags, arrows through the results, Enter opens one; only the newest answer shows', async (t) => {
  const { lib, server, browser } = await setUp(t);
  const page = await open(browser, server, `#path=${encode(lib.photos)}`);
  const before = await page.evaluate(() => location.hash);
  // The first question's answer is held back until a newer one has shown.
  await page.setRequestInterception(true);
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  page.on('request', async (req) => {
    if (req.isInterceptResolutionHandled()) return;
    if (/\/api\/search\?q=sno(&|$)/.test(req.url())) await held;
    req.continue().catch(() => { /* called off by the page meanwhile */ });
  });
  await page.focus('#search');
  await page.keyboard.type('sno');
  await page.waitForFunction(() => location.hash.startsWith('#search=sno'));
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');
  await page.keyboard.type('HARBOUR');
  await page.waitForFunction(() => location.hash === '#search=HARBOUR' && document.querySelector('main').getAttribute('aria-busy') === 'false'
    && document.querySelectorAll('#grid .tile').length === 2, { timeout: 30000 });
  // Name matches first (the photo), then tag matches (the song's title),
  // case aside; the field keeps the focus while the results come.
  assert.deepStrictEqual(await shown(page), ['harbour.jpg', 'a first.mp3']);
  assert.strictEqual(await focusedTitle(page), 'search');
  assert.match(await page.$eval('#heading', (n) => n.textContent), /HARBOUR/);
  assert.strictEqual(await page.$eval('#count', (n) => n.textContent), '2 results');
  release();
  // The older question, answered late, changes nothing.
  await page.evaluate(() => new Promise((done) => setTimeout(done, 300)));
  assert.deepStrictEqual(await shown(page), ['harbour.jpg', 'a first.mp3']);
  await page.setRequestInterception(false);

  // Down goes to the results, the arrows along them, Enter opens the photo.
  await page.keyboard.press('ArrowDown');
  assert.strictEqual(await focusedTitle(page), 'harbour.jpg');
  await page.keyboard.press('ArrowRight');
  assert.strictEqual(await focusedTitle(page), 'a first.mp3');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#viewer:not(.hidden)');
  assert.strictEqual(await page.$eval('#viewer-name', (n) => n.textContent), 'harbour.jpg');
  await page.keyboard.press('Escape');
  assert.strictEqual(await focusedTitle(page), 'harbour.jpg');

  // A kind narrows the search; an emptied field goes back to the folder.
  await page.select('#kind', 'music');
  await page.waitForFunction(() => document.querySelectorAll('#grid .tile').length === 1);
  assert.deepStrictEqual(await shown(page), ['a first.mp3']);
  await page.focus('#search');
  await page.keyboard.down('Control');
  await page.keyboard.press('a');
  await page.keyboard.up('Control');
  await page.keyboard.press('Backspace');
  await page.waitForFunction((hash) => location.hash === hash, {}, before);
  await page.waitForFunction(() => document.querySelectorAll('#grid .tile').length === 5);
});

test('a folder\'s sort and kind, chosen by keyboard, order and filter it; the sort is kept by the server', async (t) => {
  const { lib, server, browser } = await setUp(t);
  let page = await open(browser, server, `#path=${encode(lib.photos)}`);
  const names = ['harbour.jpg', 'market.jpg', 'old scan.png', 'snow.jpg', 'trip notes.txt'];
  assert.deepStrictEqual(await shown(page), names);
  // Tab from the folders to the sort, then Down chooses the next sort.
  await page.focus('#folder-list a');
  for (let i = 0; i < 10 && (await focusedTitle(page)) !== 'sort'; i += 1) await page.keyboard.press('Tab');
  assert.strictEqual(await focusedTitle(page), 'sort');
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction(() => document.getElementById('order').value === 'desc' && !document.querySelector('main[aria-busy="true"]'));
  // Date taken, newest first: the EXIF dates, then the file's own date.
  const byTaken = ['harbour.jpg', 'market.jpg', 'snow.jpg', 'old scan.png'];
  await page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('#grid .tile')].map((x) => x.title)
    .filter((n) => !n.endsWith('.txt'))) === want, { timeout: 30000 }, JSON.stringify(byTaken));
  assert.strictEqual(await focusedTitle(page), 'sort', 'the focus stays on the sort');
  await page.keyboard.press('Tab');
  assert.strictEqual(await focusedTitle(page), 'order');
  assert.strictEqual(await page.$eval('#order', (s) => s.selectedOptions[0].textContent), 'Newest first');
  await page.keyboard.press('ArrowUp');
  await page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('#grid .tile')].map((x) => x.title)
    .filter((n) => !n.endsWith('.txt'))) === want, { timeout: 30000 }, JSON.stringify([...byTaken].reverse()));
  // Photos only.
  await page.keyboard.press('Tab');
  assert.strictEqual(await focusedTitle(page), 'kind');
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction(() => location.hash.endsWith('&kind=photo'));
  await page.waitForFunction(() => document.querySelectorAll('#grid .tile').length === 4);
  assert.ok(!(await shown(page)).includes('trip notes.txt'));
  await shot(page, 'folder-sorted');
  await page.close();

  // Another page, as after a restart: the folder comes in its sort.
  page = await open(browser, server, `#path=${encode(lib.photos)}`);
  assert.deepStrictEqual([await page.$eval('#sort', (s) => s.value), await page.$eval('#order', (s) => s.value)], ['taken', 'asc']);
  assert.deepStrictEqual((await shown(page)).filter((n) => !n.endsWith('.txt')), [...byTaken].reverse());
  const kept = JSON.parse(fs.readFileSync(path.join(server.dataDir, 'settings.json'), 'utf8')).folderSorts;
  assert.deepStrictEqual(kept, [[lib.photos, 'taken', 'asc']]);
  // What is not a sort is refused.
  for (const body of [{ path: lib.photos, sort: 'colour', order: 'asc' }, { path: 'relative', sort: 'name', order: 'asc' },
    { path: lib.photos, sort: 'name', order: 'up' }]) {
    const res = await S.request(server.port, '/api/sort', { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
    assert.strictEqual(res.status, 400, JSON.stringify(body));
  }
});

test('the timeline shows photos and videos under their months, newest first, and the arrows cross the months', async (t) => {
  const { server, browser } = await setUp(t);
  const page = await open(browser, server, '#timeline');
  const months = await page.$$eval('#grid li.month h2', (all) => all.map((h) => h.textContent));
  // The months in the browser's own words.
  const want = await page.evaluate(() => [new Date(2024, 6, 1), new Date(2023, 11, 1), new Date(2022, 2, 1)]
    .map((d) => new Intl.DateTimeFormat(undefined, { month: 'long', year: 'numeric' }).format(d)));
  assert.deepStrictEqual(months, want);
  // Each month's tiles follow its heading.
  const layout = await page.$$eval('#grid > li', (all) => all.map((li) => (li.classList.contains('month') ? `# ${li.textContent}` : li.firstChild.title)));
  assert.deepStrictEqual(layout, [`# ${want[0]}`, 'harbour.jpg', 'market.jpg', `# ${want[1]}`, 'snow.jpg', `# ${want[2]}`, 'old scan.png']);
  // Headings the screen reader can jump by, below the page's own.
  assert.strictEqual(await page.$eval('#grid li.month h2', (h) => h.tagName), 'H2');
  await page.focus('#grid .tile[tabindex="0"]');
  assert.strictEqual(await focusedTitle(page), 'harbour.jpg');
  await page.keyboard.press('ArrowDown');
  assert.strictEqual(await focusedTitle(page), 'snow.jpg');
  await page.keyboard.press('ArrowDown');
  assert.strictEqual(await focusedTitle(page), 'old scan.png');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  assert.strictEqual(await focusedTitle(page), 'harbour.jpg');
  await shot(page, 'timeline-keys');
});

test('artist, album, track by keyboard: the album plays in its track order', async (t) => {
  const { server, browser } = await setUp(t);
  const page = await open(browser, server, '#artists');
  assert.deepStrictEqual(await page.$$eval('#grid .tile', (all) => all.map((x) => x.querySelector('.name').textContent)), ['Ada Lark', 'Nightjar']);
  await page.focus('#grid .tile[tabindex="0"]');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => location.hash.startsWith('#artist=') && document.querySelector('#grid .tile.album'));
  await B.settled(page);
  assert.strictEqual(await page.$eval('#heading', (n) => n.textContent), 'Artists/Nightjar');
  // The album's tile shows the cover of its tracks.
  await page.waitForFunction(() => { const i = document.querySelector('#grid .tile.album img'); return i && i.complete && i.naturalWidth > 0; });
  await page.focus('#grid .tile[tabindex="0"]');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => location.hash.startsWith('#album=') && document.querySelectorAll('#grid .tile.audio').length === 2);
  await B.settled(page);
  assert.deepStrictEqual(await shown(page), ['b second.mp3', 'a first.mp3']);
  // Back to the artist by the heading's link.
  assert.deepStrictEqual(await page.$$eval('#heading a', (all) => all.map((a) => a.textContent)), ['Artists', 'Nightjar']);
  await page.focus('#grid .tile[tabindex="0"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('player-audio').currentTime > 0.2, { timeout: 30000 });
  assert.strictEqual(await page.$eval('#player-name', (n) => n.textContent), 'Undertow');
  await shot(page, 'album-playing');
  // The next track is the album's next.
  await page.click('#player-next');
  await page.waitForFunction(() => document.getElementById('player-name').textContent === 'Harbour Lights');
});

test('a file written, changed or removed on disk shows in the open page without a reload', async (t) => {
  const { lib, server, browser } = await setUp(t);
  const page = await open(browser, server, `#path=${encode(lib.photos)}`);
  await page.evaluate(() => { window.sameDocument = true; });
  await page.focus('#grid .tile[tabindex="0"]');
  await page.keyboard.press('ArrowRight');
  assert.strictEqual(await focusedTitle(page), 'market.jpg');
  S.makeExifJpeg(path.join(lib.photos, 'arrival.jpg'), { taken: '2025:01:05 08:00:00', size: '160x120' });
  await page.waitForFunction(() => [...document.querySelectorAll('#grid .tile')].some((x) => x.title === 'arrival.jpg'), { timeout: 10000 });
  // The focus stayed on its file, which moved one place on.
  assert.strictEqual(await focusedTitle(page), 'market.jpg');
  fs.rmSync(path.join(lib.photos, 'snow.jpg'));
  await page.waitForFunction(() => ![...document.querySelectorAll('#grid .tile')].some((x) => x.title === 'snow.jpg'), { timeout: 10000 });
  // The timeline, open beside, has the new photo in a month of its own.
  const timeline = await open(browser, server, '#timeline');
  await timeline.evaluate(() => { window.sameDocument = true; });
  fs.writeFileSync(path.join(lib.photos, 'late.png'), S.makePng(30, 30));
  await timeline.waitForFunction(() => document.querySelector('#grid .tile').title === 'late.png', { timeout: 10000 });
  assert.strictEqual(await page.evaluate(() => window.sameDocument), true);
  assert.strictEqual(await timeline.evaluate(() => window.sameDocument), true);
  // The first page is behind the timeline's now, where frames wait: its
  // test is polled by time.
  await page.waitForFunction(() => document.getElementById('count').textContent === '6 items', { polling: 100, timeout: 10000 });
  // What was added last comes first among the recently added.
  const recent = await open(browser, server, '#recent');
  assert.deepStrictEqual((await shown(recent)).slice(0, 2), ['late.png', 'arrival.jpg']);
});

test('while the index reads, the side bar says how many files it has found', async (t) => {
  // A probe that never answers holds the index's reading of video and
  // music until its time limit.
  const lib = F.makeLibrary(t);
  const m = F.makeMediaFolder(t, lib.root);
  const slow = path.join(S.tempDir(t), 'slow-probe');
  fs.writeFileSync(slow, '#!/bin/sh\necho ready\nexec sleep 3600\n', { mode: 0o755 });
  const server = await S.startServer(t, { settings: { folders: [m.media] }, env: { TROVIA_PROBE: slow, TROVIA_PROBE_TIMEOUT_MS: '60000' } });
  const browser = await B.launchBrowser(t);
  const page = await open(browser, server, `#path=${encode(m.media)}`);
  await page.waitForFunction(() => /^Indexing\u2026 4 files$/.test(document.getElementById('indexing').textContent)
    && !document.getElementById('indexing').classList.contains('hidden'), { timeout: 30000 });
  await shot(page, 'indexing');
});
