'use strict';
// What a person sees first, in the real browser: the first run asks which
// folders make the library; long names keep their start and their end;
// music shows its titles; the folder list stays in view; names are drawn
// as written; the Info page says when and with what a photo was taken and
// closes like a window; About and Preferences keep developer words and
// controls that do nothing out of sight. With TROVIA_SCREENSHOTS naming a
// folder, the pages are also pictured there at two thirds of a 1600x1000
// screen, to be looked at.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const S = require('../server/support');
const B = require('./browser');

const encode = (p) => encodeURIComponent(p).replace(/%2F/g, '/');
const SHOTS = process.env.TROVIA_SCREENSHOTS || null;
const SCREEN = { width: 1066, height: 666 };

async function picture(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

// A home as a person has one: pictures (eight screenshots of one day and a
// photo with EXIF), music with tags, documents, a long folder, and no
// videos folder.
function makeHome(t) {
  const home = S.tempDir(t, 'trovia-home-');
  const pictures = path.join(home, 'Pictures');
  const music = path.join(home, 'Music');
  const documents = path.join(home, 'Documents');
  const long = path.join(home, 'Scans');
  for (const dir of [pictures, music, documents, long]) fs.mkdirSync(dir);
  const shots = [];
  for (let i = 0; i < 8; i += 1) {
    const name = `Screenshot from 2026-01-02 10-14-0${i}.png`;
    fs.writeFileSync(path.join(pictures, name), S.makePng(160, 100, [30 * i, 120, 200 - 20 * i]));
    shots.push(name);
  }
  const photo = path.join(pictures, 'Zoë & Max 301.jpg');
  S.makeExifJpeg(photo, {
    make: 'Canon', model: 'Canon EOS R6', lens: 'RF50mm F1.8 STM', taken: '2026:01:02 14:05:09',
    exposure: [1, 125], fnumber: [28, 10], iso: 400, focal: [50, 1],
    gps: { lat: [33, 51, 36], latRef: 'S', lon: [70, 39, 0], lonRef: 'W' },
  });
  const media = S.makeMedia(music, { seconds: 1, names: { webm: '.clip.webm', mp4: '.clip.mp4', ogg: '01 track.ogg', mp3: '02 track.mp3' } });
  for (const hidden of [media.webm, media.mp4]) fs.rmSync(hidden);
  fs.writeFileSync(path.join(documents, 'report.pdf'), S.makePdf(1));
  for (let i = 0; i < 120; i += 1) fs.writeFileSync(path.join(long, `scan ${String(i).padStart(3, '0')}.txt`), `${i}\n`);
  return { home, pictures, music, documents, long, shots, photo, env: { XDG_CONFIG_HOME: path.join(home, '.config') } };
}

async function sized(browser, server, url, options) {
  const page = await B.openPage(browser, server, 'about:blank', options);
  await page.setViewport(SCREEN);
  await page.goto(`http://127.0.0.1:${server.port}${url}`, { waitUntil: 'load' });
  return page;
}

// The computed font-variant-caps of every element in the page that is not
// "normal", as "tag#id: value".
function smallCaps(page) {
  return page.evaluate(() => [...document.querySelectorAll('*')]
    .filter((n) => getComputedStyle(n).fontVariantCaps !== 'normal')
    .map((n) => `${n.tagName.toLowerCase()}#${n.id}: ${getComputedStyle(n).fontVariantCaps}`));
}

test('a first run asks which folders make the library, and keeps the choice', async (t) => {
  const h = makeHome(t);
  const server = await S.startServer(t, { home: h.home, settings: null, env: h.env });
  const browser = await B.launchBrowser(t);
  const page = await sized(browser, server, '/face/index.html');
  await page.waitForSelector('#choice:not(.hidden) #choice-list input');
  await B.settled(page);
  const offered = () => page.$$eval('#choice-list li', (items) => items.map((li) => ({
    what: li.querySelector('.what').textContent,
    where: li.querySelector('.where').textContent,
    chosen: li.querySelector('input').checked,
  })));
  assert.deepStrictEqual(await offered(), [
    { what: 'Pictures', where: h.pictures, chosen: true },
    { what: 'Music', where: h.music, chosen: true },
    { what: 'Documents', where: h.documents, chosen: true },
  ], 'the XDG folders that exist, each chosen to begin with (there is no Videos folder)');
  assert.strictEqual(await page.$eval('#heading', (n) => n.textContent), 'Choose Your Library');
  assert.deepStrictEqual(B.describe('first run', await B.auditPage(page)), '');
  await picture(page, 'first-run');

  // A browser has no folder chooser: a folder is typed. A relative path is
  // refused before anything is saved.
  assert.strictEqual(await page.$eval('#choice-add', (n) => n.closest('.hidden') !== null), true);
  await page.type('#choice-path', 'Scans');
  await page.click('#choice-add-typed');
  assert.match(await page.$eval('#choice-status', (n) => n.textContent), /whole path/);
  await page.type('#choice-path', h.long);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('#choice-list li').length === 4);
  // Music left out.
  await page.click(`#choice-list input[value="${h.music}"]`);
  await page.click('#choice-done');
  await page.waitForSelector('#grid .tile');
  await B.settled(page);
  assert.strictEqual(await page.$eval('#choice', (n) => n.classList.contains('hidden')), true);
  assert.deepStrictEqual(await page.$$eval('#folder-list a', (as) => as.map((a) => a.textContent)),
    ['Pictures', 'Documents', 'Scans']);
  assert.deepStrictEqual((await S.request(server.port, '/api/prefs')).json.folders, [h.pictures, h.documents, h.long]);

  // The choice is kept: the library opens at once from now on.
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('#grid .tile');
  assert.strictEqual(await page.$eval('#choice', (n) => n.classList.contains('hidden')), true);

  // In the application, Add Folder… asks the desktop's folder chooser.
  const second = makeHome(t);
  const fresh = await S.startServer(t, { home: second.home, settings: null, env: second.env });
  const app = await sized(browser, fresh, '/face/index.html', { app: { chooseFolder: second.long } });
  await app.waitForSelector('#choice:not(.hidden) #choice-list input');
  assert.strictEqual(await app.$eval('#choice-path', (n) => n.closest('.hidden') !== null), true, 'no typed path in the application');
  await app.click('#choice-add');
  await app.waitForFunction((p) => [...document.querySelectorAll('#choice-list input')].some((b) => b.value === p && b.checked), {}, second.long);
  assert.ok((await app.evaluate(() => window.troviaCalls)).includes('chooseFolder'));
});

test('the library: long names keep start and end, music shows its titles, the folder list stays, names as written', async (t) => {
  const h = makeHome(t);
  const server = await S.startServer(t, { home: h.home, settings: { folders: [h.pictures, h.music, h.long] } });
  const browser = await B.launchBrowser(t);
  const page = await sized(browser, server, `/face/index.html#path=${encode(h.pictures)}`);
  await page.waitForFunction((n) => document.querySelectorAll('#grid .tile').length === n, {}, h.shots.length + 1);
  await B.settled(page);
  await picture(page, 'library');
  // Each screenshot's tile shows the start and the end of its name, and
  // the ends tell them apart; the whole name is its text and its tooltip.
  const tiles = await page.$$eval('#grid .tile.image', (nodes) => nodes.map((n) => {
    const name = n.querySelector('.name');
    const start = name.querySelector('.fit-start');
    const end = name.querySelector('.fit-end');
    const box = n.getBoundingClientRect();
    const endBox = end ? end.getBoundingClientRect() : null;
    return {
      title: n.title,
      text: name.textContent,
      cut: start.scrollWidth > start.clientWidth,
      start: start.textContent.slice(0, 10),
      end: end ? end.textContent : null,
      endShown: Boolean(endBox) && endBox.left >= box.left && endBox.right <= box.right && endBox.width > 0,
    };
  }));
  const shots = tiles.filter((x) => x.title.startsWith('Screenshot'));
  assert.strictEqual(shots.length, 8);
  for (const x of shots) {
    assert.strictEqual(x.text, x.title);
    assert.ok(x.cut, `${x.title} is too long for its tile at this size`);
    assert.strictEqual(x.start, 'Screenshot');
    assert.ok(x.endShown, `${x.title}: its end is in view`);
  }
  assert.strictEqual(new Set(shots.map((x) => x.end)).size, 8, 'the ends tell the eight apart');
  // The accessible name of a tile is its whole name, not its parts.
  const snapshot = await page.accessibility.snapshot({ interestingOnly: true });
  const names = [];
  (function walk(n) { if (n.name) names.push(n.name); (n.children || []).forEach(walk); }(snapshot));
  assert.ok(names.some((n) => n.startsWith(h.shots[3])), `a tile is named "${h.shots[3]}…": ${names.join(' | ')}`);

  // The viewer draws the name as written: no small capitals anywhere.
  await page.click('#grid .tile[title^="Zoë"]');
  await page.waitForSelector('#viewer:not(.hidden)');
  await page.waitForFunction(() => document.getElementById('viewer-img').complete);
  assert.strictEqual(await page.$eval('#viewer-name', (n) => n.textContent), 'Zoë & Max 301.jpg');
  assert.deepStrictEqual(await smallCaps(page), []);
  await picture(page, 'viewer');
  await page.keyboard.press('Escape');

  // Music: the track's title from its tags, the file's name in the tooltip.
  await page.evaluate((p) => { location.hash = `path=${p}`; }, encode(h.music));
  await page.waitForSelector('#grid .tile.audio');
  await B.settled(page);
  const songs = await page.$$eval('#grid .tile.audio', (nodes) => nodes.map((n) => [n.querySelector('.name').textContent, n.title]));
  assert.deepStrictEqual(songs, [['Evening Song', '01 track.ogg'], ['Café Song', '02 track.mp3']]);

  // A long folder scrolled to its end: the folder list is still in view,
  // below the page's header.
  await page.evaluate((p) => { location.hash = `path=${p}`; }, encode(h.long));
  await page.waitForFunction(() => document.querySelectorAll('#grid .tile').length > 40);
  await B.settled(page);
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await page.waitForFunction(() => window.scrollY > 500);
  const list = await page.evaluate(() => {
    const r = document.querySelector('#folder-list a[aria-current]').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, header: document.querySelector('header.top').getBoundingClientRect().bottom };
  });
  assert.ok(list.top >= list.header && list.bottom <= 666, `the current folder's link is in view: ${JSON.stringify(list)}`);
});

test('Info says when, with what and where a photo was taken, folds the rest, and closes like a window', async (t) => {
  const h = makeHome(t);
  const server = await S.startServer(t, { home: h.home, settings: { folders: [h.pictures, h.documents] } });
  const browser = await B.launchBrowser(t);
  const url = `/face/minfo.html?path=${encode(h.photo)}`;
  const page = await sized(browser, server, url);
  const cdp = await page.target().createCDPSession();
  // The page's dates and numbers follow the engine's language.
  await cdp.send('Emulation.setLocaleOverride', { locale: 'de-DE' });
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('#summary tr');
  await B.settled(page);
  const rows = await page.$$eval('#summary tr', (trs) => Object.fromEntries(trs.map((r) => [r.cells[0].textContent, r.cells[1].textContent])));
  assert.match(rows['Date taken'], /^2\. Januar 2026.*14:05$/);
  assert.strictEqual(rows.Camera, 'Canon EOS R6');
  assert.strictEqual(rows.Lens, 'RF50mm F1.8 STM');
  assert.strictEqual(rows.Exposure, '1/125 s \u00b7 f/2,8 \u00b7 ISO 400 \u00b7 50 mm');
  assert.strictEqual(rows.Dimensions, '320 \u00d7 240 pixels');
  assert.match(rows.Place, /^33,86\u00b0\u00a0S, 70,65\u00b0\u00a0W/);
  assert.match(await page.$eval('#summary a', (a) => a.href), /openstreetmap\.org\/\?mlat=-33\.860000&mlon=-70\.650000/);
  // What developers want is there, folded.
  assert.strictEqual(await page.$eval('#details', (d) => d.open), false);
  const technical = await page.$$eval('#facts th', (ths) => ths.map((th) => th.textContent));
  for (const label of ['Kind', 'Media type', 'Mode', 'Count', 'Index']) assert.ok(technical.includes(label), label);
  assert.ok(!Object.keys(rows).some((k) => ['Media type', 'Mode', 'Count', 'Index'].includes(k)));
  assert.deepStrictEqual(B.describe('info', await B.auditPage(page)), '');
  await cdp.send('Emulation.setLocaleOverride', {});
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('#summary tr');
  await B.settled(page);
  await picture(page, 'info');

  // In the application: Escape and Ctrl+W close its window through the
  // bridge; its button says what the viewer's says.
  const app = await sized(browser, server, url, { app: true });
  await app.waitForSelector('#summary tr');
  assert.strictEqual(await app.$eval('#reveal', (b) => b.textContent), 'Show in folder');
  await app.keyboard.press('Escape');
  await app.keyboard.down('Control');
  await app.keyboard.press('w');
  await app.keyboard.up('Control');
  assert.deepStrictEqual((await app.evaluate(() => window.troviaCalls)).filter((c) => c === 'closeWin'), ['closeWin', 'closeWin']);

  // In a browser, Info opened from the viewer is a tab that Escape closes
  // (or, where the browser keeps a tab its page may not close, that goes
  // back to the library).
  const library = await sized(browser, server, `/face/index.html#path=${encode(h.pictures)}`);
  await library.waitForSelector('#grid .tile[title^="Zoë"]');
  await library.click('#grid .tile[title^="Zoë"]');
  await library.waitForSelector('#viewer:not(.hidden)');
  const opened = browser.waitForTarget((target) => target.url().includes('/face/minfo.html'));
  await library.click('#viewer-info');
  const tab = await (await opened).page();
  await tab.waitForSelector('#summary tr');
  const closed = new Promise((resolve) => tab.once('close', resolve));
  const left = tab.waitForNavigation({ timeout: 0 }).then(() => tab.url());
  await tab.keyboard.press('Escape');
  const where = await Promise.race([closed.then(() => 'closed'), left]);
  assert.ok(where === 'closed' || where.endsWith('/face/index.html'), where);
});

test('About and Preferences keep developer words and idle controls out of sight', async (t) => {
  const h = makeHome(t);
  const server = await S.startServer(t, { home: h.home, settings: { folders: [h.pictures] } });
  const browser = await B.launchBrowser(t);
  const about = await sized(browser, server, '/face/about.html');
  await about.waitForSelector('#versions tr');
  await about.waitForSelector('#commands tr');
  const seen = await about.evaluate(() => document.body.innerText);
  for (const word of ['pm_shutdown', 'plist', 'Release code', '0x']) assert.ok(!seen.includes(word), `About shows "${word}"`);
  assert.strictEqual(await about.$eval('details.details', (d) => d.open), false);
  assert.ok(await about.$eval('#commands', (n) => n.textContent.includes('pm_shutdown')), 'the commands are under Details');
  assert.deepStrictEqual(await smallCaps(about), []);
  await picture(about, 'about');

  // This copy has no updater and no helper has recorded an account.
  assert.strictEqual((await S.request(server.port, '/api/prefs')).json.hasUpdater, false);
  const prefs = await sized(browser, server, '/face/prefs.html', { app: true });
  await prefs.waitForSelector('#folders li');
  await B.settled(prefs);
  const text = await prefs.evaluate(() => document.body.innerText);
  for (const word of ['Check Now', 'Check for updates', 'Server account', 'helper']) {
    assert.ok(!text.includes(word), `Preferences show "${word}"`);
  }
  assert.ok(!(await prefs.evaluate(() => window.troviaCalls || [])).includes('getUpdateInterval'));
  assert.deepStrictEqual(await smallCaps(prefs), []);
  await picture(prefs, 'preferences');
});
