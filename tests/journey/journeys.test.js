'use strict';
// What a person does with Trovia, done the same way: the bundle started as
// from the application menu, under a real window manager, with the real
// server and its real pages (and their real headers) in the application's
// own windows. Pages are driven through the web engine itself, menus and
// windows through the keyboard and the window manager, and each journey
// checks what the person would see.

const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { test, before, after } = require('node:test');
const D = require('./desktop');
const S = require('../server/support');

let wm;
before(async () => {
  wm = await D.startWindowManager();
});
after(() => wm && wm.kill('SIGTERM'));

const LIBRARY = /^http:\/\/127\.0\.0\.1:\d+\/face\/index\.html/;
const PREFS = /^http:\/\/127\.0\.0\.1:\d+\/face\/prefs\.html/;

// The application up with its library page in the main window.
async function launch(t, options = {}) {
  const home = options.home || D.makeHome(options);
  const app = await D.startApp(t, home, options);
  const page = await app.page('the library page', (url) => LIBRARY.test(url));
  t.after(() => page.close());
  await D.until('the library page drawn', async () => page.eval(
    "document.readyState === 'complete' && document.querySelector('main')?.getAttribute('aria-busy') !== 'true'"));
  const win = await app.mainWindow();
  return { app, page, win, home };
}

// What a bridge call started with page.later gave, once it has returned
// (undefined is left out of the record the page keeps).
async function answer(page) {
  return (await D.until('the bridge call to return', async () => page.eval('window.journeyDone'))).value;
}

test('Add Folder… in Preferences opens a chooser, and the folder chosen joins the library', async (t) => {
  const { app, page, win, home } = await launch(t);
  const extra = path.join(home, 'Holidays');
  fs.mkdirSync(extra);
  // Trovia > Preferences… by its shortcut.
  D.keys(win, 'ctrl+comma');
  const prefs = await app.page('the preferences page', (url) => PREFS.test(url));
  t.after(() => prefs.close());
  await D.until('the Add Folder… button', async () => prefs.eval(
    "document.readyState === 'complete' && document.getElementById('add-native')?.offsetParent !== null"));
  // A click the page takes before its handlers are in place is made again
  // (a retry, not a wait for time).
  let chooser;
  for (let attempt = 0; attempt < 5 && !chooser; attempt += 1) {
    await prefs.later("document.getElementById('add-native').click()");
    chooser = await D.until('the folder chooser', () => app.windows('^Choose a Library Folder$')[0], 10000).catch(() => undefined);
  }
  assert.ok(chooser, `no folder chooser came\n${app.log()}`);
  D.keys(chooser, 'ctrl+a');
  D.run('xdotool', ['type', '--delay', '20', extra]);
  // The name field's completer may take the first Return: it is pressed
  // again while the chooser stays (a retry, not a wait for time).
  for (let attempt = 0; attempt < 5 && app.windows('^Choose a Library Folder$').length; attempt += 1) {
    D.keys(chooser, 'Return');
    await D.until('the chooser to close', () => app.windows('^Choose a Library Folder$').length === 0, 3000).catch(() => {});
  }
  if (app.windows('^Choose a Library Folder$').length) D.screenshot('chooser-left-open');
  assert.strictEqual(app.windows('^Choose a Library Folder$').length, 0, 'the chooser closed');
  // The list shows each folder's name under the folder it is in.
  await D.until('the new folder in the list', async () => prefs.eval(
    `[...document.querySelectorAll('#folders li')].some((li) => li.innerText.replace(/\\s+/g, '') === ${JSON.stringify(`${extra}Remove`)})`))
    .catch(async (e) => { throw new Error(`${e.message}\n${await prefs.eval('document.body.innerText')}`); });
  assert.ok(page);
});

test('every script command answers from the real pages under their real content policy', async (t) => {
  const stand = D.scratchDir('trovia-journey-opener-');
  const opened = path.join(stand, 'opened');
  t.after(() => fs.rmSync(stand, { recursive: true, force: true }));
  // The desktop's opener, as a stand-in that writes down what it was given.
  fs.writeFileSync(path.join(stand, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >>'${opened}'\n`, { mode: 0o755 });
  const { app, page, home } = await launch(t, { extraEnv: { PATH: `${stand}:${process.env.PATH}` } });
  // The page's own headers, asked again should a load of the window cut the
  // request short.
  const policy = await D.until('the page\'s content policy', () =>
    page.eval("fetch(location.href).then((r) => r.headers.get('content-security-policy'))"));
  assert.match(policy, /default-src 'self'/);

  const picture = path.join(home, 'Pictures', 'sunset.png');
  const cases = [
    ["trovia('textSet', 'journey', 'kept')", undefined],
    ["trovia('textGet', 'journey')", 'kept'],
    ["trovia('textDel', 'journey')", undefined],
    ["trovia('textGet', 'journey')", undefined],
    ["trovia('winPropSet', 'journey', 7)", undefined],
    ["trovia('winPropGet', 'journey')", 7],
    ["trovia('winPropDel', 'journey')", undefined],
    ["trovia('winPropGet', 'journey')", undefined],
    ["typeof trovia('startPageURL')", 'string'],
    ["trovia('dndFiles')", undefined],
    ["trovia('start')", undefined],
    ["trovia('startAtLogin', 1)", 1],
    ["trovia('startAtLogin', 0)", 0],
    ["trovia('setUpdateInterval', 604800)", undefined],
    ["typeof trovia('getUpdateInterval')", 'number'],
    ["trovia('checkUpdate')", undefined],
    [`trovia('openURL', 'https://example.org/journey')`, undefined],
    [`trovia('revealFile', ${JSON.stringify(picture)})`, undefined],
  ];
  for (const [call, expected] of cases) {
    let value;
    try {
      value = await page.eval(call);
    } catch (e) {
      throw new Error(`${call}: ${e.message}\n${app.log()}`);
    }
    assert.deepStrictEqual(value, expected, call);
  }
  await D.until('the desktop to be asked for the address', () => fs.existsSync(opened) &&
    fs.readFileSync(opened, 'utf8').includes('https://example.org/journey'));

  // Windows of the pages' own.
  const about = (await page.eval("trovia('startPageURL')")).replace(/index\.html.*/, 'about.html');
  await page.eval(`trovia('openWin', 'journey', ${JSON.stringify(about)}, 'Journey Window', 420, 300)`);
  await D.until('the opened window', () => app.windows('^Journey Window$|About').length > 0);
  const other = await app.page('the opened page', (url) => url.endsWith('/face/about.html'));
  await D.until('the opened page loaded', async () => (await other.eval('document.readyState')) === 'complete');
  // The window goes with its page: the call is made on the page's next turn.
  await other.later("trovia('closeWin')");
  await D.until('the opened window to close', async () => !(await app.targets()).some((p) => p.url.endsWith('/face/about.html')));
  await page.eval(`trovia('newWin', ${JSON.stringify(about)})`);
  const made = await app.page('the new window', (url) => url.endsWith('/face/about.html'));
  await D.until('the new page loaded', async () => (await made.eval('document.readyState')) === 'complete');
  await made.later("trovia('closeWin')");
  await D.until('the new window to close', async () => !(await app.targets()).some((p) => p.url.endsWith('/face/about.html')));

  // The panels and the alert of a failed command take the synchronous
  // request to the bridge's scheme, which the policy must let through.
  for (const [call, title] of [["trovia('chooseFile', 'Journey File')", 'Journey File'],
    ["trovia('chooseFolder', 'Journey Folder')", 'Journey Folder']]) {
    await page.later(call);
    const panel = await D.until(`the panel of ${call}`, () => app.windows(`^${title}$`)[0]);
    D.keys(panel, 'Escape');
    assert.strictEqual(await answer(page), undefined, call);
  }
  const shown = new Set(app.windows());
  await page.later("trovia('chooseFile', {})");
  const alert = await D.until('the alert of the failed command', () => app.windows().find((id) => !shown.has(id)));
  D.keys(alert, 'Return');
  assert.strictEqual(await answer(page), undefined);
  assert.doesNotMatch(app.log(), /Refused to connect to 'trovia:/);
});

test('Server > Restart Server runs a new server and shows the library again', async (t) => {
  const { app, page, win } = await launch(t);
  const [first] = D.serverPids();
  assert.ok(first);
  page.close();
  // The Server menu by its access key, then Restart Server by its own.
  D.keys(win, 'alt+s', 'r');
  const second = await D.until('a new server process', () => D.serverPids().find((pid) => pid !== first));
  await D.until('the first server to end', () => !D.serverPids().includes(first));
  const again = await app.page('the library page again', (url) => LIBRARY.test(url));
  await D.until('the library page loaded', async () => (await again.eval('document.readyState')) === 'complete');
  again.close();
  assert.ok(D.serverPids().includes(second));
});

test('a minimized window comes back when Trovia is started again', async (t) => {
  const { app, win } = await launch(t);
  D.run('xdotool', ['windowminimize', '--sync', win]);
  await D.until('the window to be minimized', () => D.windowState(win).hidden);
  const second = app.startAgain();
  assert.strictEqual(second.status, 0, second.stderr);
  const state = await D.until('the window to be shown again', () => {
    const s = D.windowState(win);
    return !s.hidden && s.mapped && s;
  });
  assert.ok(!state.hidden, state.states);
});

test('a server that ends on its own is reported in plain words, with Start', async (t) => {
  const { app } = await launch(t);
  const [first] = D.serverPids();
  process.kill(first, 'SIGKILL');
  const status = await app.page('the report in the window', (url) => url.startsWith('file:') && url.includes('index.html?ended'));
  t.after(() => status.close());
  await D.until('the report drawn', async () => status.eval(
    "document.readyState === 'complete' && document.getElementById('start').offsetParent !== null"));
  assert.strictEqual(await status.eval("document.getElementById('title').textContent"), 'Trovia Media Server stopped unexpectedly');
  assert.strictEqual(await status.eval("document.getElementById('start').textContent"), 'Start Server');
  D.screenshot('crashed-server');
  await status.later("document.getElementById('start').click()");
  await D.until('a new server process', () => D.serverPids().some((pid) => pid !== first));
  await app.page('the library page again', (url) => LIBRARY.test(url));
});

test('Server > Open Server Log opens Trovia\'s own viewer on a desktop without one', async (t) => {
  // No application is named for any kind of file here.
  const apps = D.scratchDir('trovia-journey-apps-');
  t.after(() => fs.rmSync(apps, { recursive: true, force: true }));
  const { app, win } = await launch(t, { extraEnv: { XDG_DATA_DIRS: apps } });
  D.keys(win, 'alt+s', 'o');
  const viewer = await D.until('the log window', () => app.windows('^Server Log$')[0]);
  const g = D.geometry(viewer);
  assert.ok(g.width >= 480 && g.height >= 320, JSON.stringify(g));
  D.keys(viewer, 'Escape');
  await D.until('the log window to close', () => app.windows('^Server Log$').length === 0);
});

test('the first window fits the screen, centred, and keeps the size it was given', async (t) => {
  const screen = D.screenGeometry();
  const home = D.makeHome();
  const app = await D.startApp(t, home, { keepHome: true });
  const win = await app.mainWindow();
  const library = await app.page('the library page', (url) => LIBRARY.test(url));
  await D.until('the library drawn', async () => library.eval(
    "document.readyState === 'complete' && document.querySelector('main')?.getAttribute('aria-busy') !== 'true'"));
  // The window shows it once it has its title and the page has drawn twice.
  await D.until('the library in the window', () => D.run('xdotool', ['getwindowname', win]).trim() === 'Trovia Library');
  await library.eval('new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))');
  library.close();
  const g = D.geometry(win);
  D.screenshot('first-window');
  // About two thirds of the work area (openbox keeps no panel here).
  assert.ok(Math.abs(g.width - screen.width * 2 / 3) < screen.width * 0.05, JSON.stringify({ g, screen }));
  assert.ok(Math.abs(g.height - screen.height * 2 / 3) < screen.height * 0.08, JSON.stringify({ g, screen }));
  assert.ok(Math.abs(g.x + g.width / 2 - screen.width / 2) < 40, JSON.stringify({ g, screen }));
  assert.ok(Math.abs(g.y + g.height / 2 - screen.height / 2) < 60, JSON.stringify({ g, screen }));

  D.run('xdotool', ['windowsize', '--sync', win, '900', '640']);
  await D.until('the new size', () => D.geometry(win).width === 900);
  await app.stop();
  const next = await D.startApp(t, home);
  const win2 = await next.mainWindow();
  await D.until('the size kept', () => {
    const n = D.geometry(win2);
    return n.width === 900 && n.height === 640;
  });
});

// Every kind of video and music people have plays in the application's
// window from its tile: as it is where the application's engine can, else
// through the server's conversion; its time runs and a video shows its
// picture.
test('every kind of video and music plays in the window', async (t) => {
  const { VIDEOS, SONGS, makeCorpus } = require('../a11y/corpus');
  const home = D.makeHome({ folders: ['Films and music'] });
  const folder = path.join(home, 'Films and music');
  fs.rmSync(path.join(folder, 'sunset.png'));
  makeCorpus(folder);
  const { page, win } = await launch(t, { home });
  const total = VIDEOS.length + SONGS.length;
  await D.until('every tile with its kind', async () => page.eval(
    `document.querySelectorAll('#grid .tile').length === ${total} && !document.querySelector('#grid .tile.file')`));
  // A person's key press first: the engine lets media play after one.
  await page.eval("document.querySelector('#grid .tile').focus(), true");
  D.keys(win, 'Tab', 'shift+Tab');
  const failed = [];
  for (const [name] of [...VIDEOS, ...SONGS]) {
    const video = VIDEOS.some(([v]) => v === name);
    const media = video ? 'viewer-video' : 'player-audio';
    await page.eval(`[...document.querySelectorAll('#grid .tile')].find((x) => x.querySelector('.name').textContent === ${JSON.stringify(name)}
      || x.title === ${JSON.stringify(name)}).click(), true`);
    const played = await D.until(`${name} playing`, async () => page.eval(`(() => {
      const m = document.getElementById('${media}');
      return m.currentTime > 0.3 && !m.paused && ${video ? 'm.videoWidth > 0' : 'true'};
    })()`), 60000).then(() => true, () => false);
    if (!played) failed.push(name);
    await page.eval(video ? "document.getElementById('viewer-close').click(), true" : "document.getElementById('player-close').click(), true");
    await D.until('the player closed', async () => page.eval(
      `document.getElementById('${video ? 'viewer' : 'player'}').classList.contains('hidden')`));
  }
  assert.deepStrictEqual(failed, [], `these did not play in the window: ${failed.join(', ')}`);
});

test('in the window, a PDF is paged through by keys, a panorama zoomed sharper, and a slideshow goes on by itself', async (t) => {
  const { page, win, home } = await launch(t);
  const pictures = path.join(home, 'Pictures');
  fs.writeFileSync(path.join(pictures, 'manual.pdf'), S.makePdf(13));
  fs.writeFileSync(path.join(pictures, 'panorama.png'), S.makePng(9000, 1500, [40, 90, 160]));
  await page.eval("localStorage.setItem('viewer.pace', '0.3'), location.reload(), true");
  await D.until('the three files', async () => page.eval(
    "document.readyState === 'complete' && document.querySelectorAll('#grid .tile').length === 3"));
  const name = () => page.eval("document.getElementById('viewer-name').textContent");
  const pageText = (want) => D.until(want, async () => (await page.eval("document.getElementById('page-text').textContent")) === want);
  // The keys are the window's own, typed by the keyboard.
  await page.eval("document.querySelector('#grid .tile[title=\"manual.pdf\"]').focus(), true");
  D.keys(win, 'Return');
  await pageText('Page 1 of 13');
  D.keys(win, 'Next', 'Right');
  await pageText('Page 3 of 13');
  D.keys(win, 'Prior');
  await pageText('Page 2 of 13');
  await D.until('the page drawn', async () => page.eval(
    "(() => { const i = document.getElementById('viewer-img'); return i.complete && /index=1/.test(i.src) && i.naturalWidth > 0; })()"));
  D.screenshot('viewer-pdf');
  // On to the panorama, zoomed in: a sharper view than the first 1280 px.
  D.keys(win, 'End', 'Right');
  await D.until('the panorama', async () => (await name()) === 'panorama.png');
  await D.until('its first view', async () => page.eval("document.getElementById('viewer-img').naturalWidth === 1280"));
  D.keys(win, 'plus', 'plus', 'plus', 'plus');
  await D.until('a sharper view', async () => page.eval(
    "(() => { const i = document.getElementById('viewer-img'); return i.complete && i.naturalWidth > 1280; })()"));
  D.screenshot('viewer-zoomed');
  // S starts the slideshow; it goes on to the next picture by itself;
  // Escape ends it and a second one closes the viewer.
  D.keys(win, '0', 's');
  await D.until('the slideshow to go on', async () => (await name()) === 'sunset.png');
  D.keys(win, 'Escape');
  await D.until('the slideshow ended', async () => page.eval("document.getElementById('show-pause').classList.contains('hidden')"));
  D.keys(win, 'Escape');
  await D.until('the viewer closed', async () => page.eval("document.getElementById('viewer').classList.contains('hidden')"));
});

// A home whose library holds photos with their EXIF dates and tagged songs
// (see the views' fixture), read by the index before the journey goes on.
async function libraryHome(t) {
  const F = require('../a11y/fixtures');
  const home = D.makeHome();
  const lib = F.makeViewsLibrary(t, home);
  fs.writeFileSync(path.join(home, 'data', 'Trovia', 'Server', 'settings.json'), JSON.stringify({ folders: lib.folders }));
  const started = await launch(t, { home });
  await D.until('the library indexed', async () => started.page.eval(
    "Promise.all(['/api/timeline', '/api/artists'].map((u) => fetch(u).then((r) => r.json()))).then(([a, b]) => a.total === 4 && b.total === 2)"));
  return { ...started, lib };
}

// Until the window has drawn what the page holds now.
const DRAWN = 'new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))';
const titles = (page) => page.eval("JSON.stringify([...document.querySelectorAll('#grid .tile')].map((x) => x.title))");

test('in the window, a search typed finds a photo by its name and a song by its title, and the photo opens from the keyboard', async (t) => {
  const { page, win } = await libraryHome(t);
  await page.eval("document.getElementById('search').focus(), true");
  D.keys(win);
  D.run('xdotool', ['type', '--delay', '40', 'Harbour']);
  await D.until('the results', async () => (await page.eval(
    "location.hash === '#search=Harbour' && document.querySelector('main').getAttribute('aria-busy') === 'false'"))
    && (await titles(page)) === JSON.stringify(['harbour.jpg', 'a first.mp3']));
  assert.strictEqual(await page.eval('document.activeElement.id'), 'search', 'the field keeps the focus');
  await page.eval(DRAWN);
  D.screenshot('search');
  D.keys(win, 'Down', 'Return');
  await D.until('the photo in the viewer', async () => page.eval(
    "!document.getElementById('viewer').classList.contains('hidden') && document.getElementById('viewer-name').textContent === 'harbour.jpg'"));
  D.keys(win, 'Escape');
  await D.until('the viewer closed', async () => page.eval("document.getElementById('viewer').classList.contains('hidden')"));
});

test('in the window, the timeline shows the photos under their months, newest first', async (t) => {
  const { page, win } = await libraryHome(t);
  await page.eval("document.querySelector('#view-list a[href=\"#timeline\"]').focus(), true");
  D.keys(win, 'Return');
  await D.until('the timeline', async () => page.eval("location.hash === '#timeline' && document.querySelectorAll('#grid .tile').length === 4"));
  const layout = await page.eval(`JSON.stringify([...document.querySelectorAll('#grid > li')].map((li) =>
    li.classList.contains('month') ? '#' : li.firstChild.title))`);
  assert.strictEqual(layout, JSON.stringify(['#', 'harbour.jpg', 'market.jpg', '#', 'snow.jpg', '#', 'old scan.png']));
  const months = await page.eval("JSON.stringify([...document.querySelectorAll('#grid li.month h2')].map((h) => h.textContent))");
  assert.match(months, /2024.*2023.*2022/);
  await page.eval(DRAWN);
  D.screenshot('timeline');
});

test('in the window, a photo saved into the folder shown appears without a reload', async (t) => {
  const { page, lib } = await libraryHome(t);
  await D.until('the photos folder', async () => (await titles(page)).includes('harbour.jpg'));
  await page.eval('window.sameDocument = true');
  S.makeExifJpeg(path.join(lib.photos, 'arrival.jpg'), { taken: '2025:01:05 08:00:00', size: '160x120' });
  await D.until('the new photo', async () => JSON.parse(await titles(page)).includes('arrival.jpg'), 30000);
  assert.strictEqual(await page.eval('window.sameDocument'), true, 'the page was not loaded again');
  await page.eval(DRAWN);
  D.screenshot('added-on-disk');
});
