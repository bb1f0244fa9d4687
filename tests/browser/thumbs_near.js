'use strict';
// The library page asks for the thumbnails of the tiles in or near the
// view only, and calls off those still loading when the grid scrolls far
// past them; a further page of the listing that fails is not asked for
// again and again. The real server of the bundle shows a folder of 300 photos;
// Debian's chromium, headless, shows the page; the browser holds every
// thumbnail request (so none finishes by itself) and the script answers
// those it chooses with a picture.
//
//   node thumbs_near.js <bundle>
// Ends with status 0, or 1 and the failed check on standard error.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Chromium } = require('./chromium');

const [bundle] = process.argv.slice(2);
const WIDTH = 800;
const HEIGHT = 600;
// A 1x1 JPEG.
const JPEG = '/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP//////////////////////////////////////////////////////////////' +
  '////////////////////////wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAAA//EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AN//Z';

// The bundle's server with `folder` as its library, in a home of its own;
// resolves with its origin, key and a way to stop it.
async function startServer(home, folder) {
  const dataDir = path.join(home, 'data', 'Trovia', 'Server');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({ folders: [folder] }));
  const child = spawn(path.join(bundle, 'Contents', 'Executables', 'TroviaServer'),
    [path.join(bundle, 'Contents', 'Resources', 'app', 'run.js')],
    { env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data') }, stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((r) => child.on('exit', r));
  const pidFile = `/var/tmp/Trovia/TroviaServer.${child.pid}`;
  // The pid file appears once the server listens.
  await new Promise((resolve, reject) => {
    const watcher = fs.watch('/var/tmp/Trovia', () => { if (fs.existsSync(pidFile)) { watcher.close(); resolve(); } });
    if (fs.existsSync(pidFile)) { watcher.close(); resolve(); }
    exited.then(() => { watcher.close(); reject(new Error('the server ended at its start')); });
  });
  const port = Number(/httpPort=(\d+)/.exec(fs.readFileSync(pidFile, 'utf8'))[1]);
  return {
    origin: `http://127.0.0.1:${port}`,
    key: fs.readFileSync(path.join(dataDir, 'private', 'access-key'), 'utf8').trim(),
    async stop() { child.kill('SIGTERM'); await exited; },
  };
}

// Resolves when check() holds, tried again at each frame the page draws
// (protocol events arrive in between).
async function until(page, check, what) {
  const end = Date.now() + 60000;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting until ${what}`);
    await page.evaluate('new Promise((r) => requestAnimationFrame(() => r(1)))');
  }
}

(async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-thumbs-near-'));
  const folder = path.join(work, 'photos');
  fs.mkdirSync(folder);
  for (let i = 0; i < 300; i += 1) fs.writeFileSync(path.join(folder, `p${String(i).padStart(3, '0')}.jpg`), Buffer.from(JPEG, 'base64'));
  const { origin, key, stop } = await startServer(path.join(work, 'home'), folder);
  const browser = await Chromium.launch();
  try {
    const page = await browser.newPage();
    // Thumbnail requests held by the browser: Fetch id by URL path and
    // query; and the network ids the page called off.
    const held = new Map();
    const heldNetwork = new Map();
    const calledOff = new Set();
    // Once listings are held too (the end of the test), a further page of
    // the listing fails, and each such request is counted.
    let failedPages = 0;
    // Their offsets: a page shown earlier whose facts were still being
    // read asks again for itself (see completePending), which fails too.
    const failedOffsets = [];
    browser.on('Fetch.requestPaused', (p) => {
      const url = new URL(p.request.url);
      if (url.pathname === '/api/list') {
        if (url.searchParams.get('offset') === '0') browser.call('Fetch.continueRequest', { requestId: p.requestId }, page.sessionId);
        else {
          failedPages += 1;
          failedOffsets.push(Number(url.searchParams.get('offset')));
          browser.call('Fetch.failRequest', { requestId: p.requestId, errorReason: 'Failed' }, page.sessionId);
        }
        return;
      }
      held.set(url.pathname + url.search, p.requestId);
      heldNetwork.set(url.pathname + url.search, p.networkId);
    });
    browser.on('Network.loadingFailed', (p) => { if (p.canceled) calledOff.add(p.requestId); });
    await page.call('Emulation.setDeviceMetricsOverride', { width: WIDTH, height: HEIGHT, deviceScaleFactor: 1, mobile: false });
    await page.call('Network.setExtraHTTPHeaders', { headers: { 'X-Trovia-Key': key } });
    await page.call('Fetch.enable', { patterns: [{ urlPattern: '*/api/thumb?*', requestStage: 'Request' }] });
    await page.navigate(`${origin}/face/index.html#path=${encodeURIComponent(folder)}`);
    await page.waitForUrl((h) => h.startsWith(`${origin}/face/index.html`));
    const tilesShown = async () => page.evaluate("document.querySelectorAll('#grid .tile').length");
    const busy = () => page.evaluate("document.querySelector('main').getAttribute('aria-busy') === 'true'");
    await until(page, async () => (await tilesShown()) > 0 && !(await busy()), 'the first page of tiles is shown');

    // The thumbnail address and place (top and bottom against the view) of
    // every tile, and whether its image has a source now.
    const tiles = () => page.evaluate(`[...document.querySelectorAll('#grid .tile')].map((t) => {
      const r = t.getBoundingClientRect(); const img = t.querySelector('img');
      return { url: img.dataset.src || img.getAttribute('src'), top: r.top, bottom: r.bottom, src: img.hasAttribute('src'),
        shown: img.complete && img.naturalWidth > 0 };
    })`);
    const inView = (t) => t.bottom > 0 && t.top < HEIGHT;
    const asked = (t) => held.has(t.url);

    // The first screen: every tile in view asks, and none further than a
    // screen beyond the view does.
    await until(page, async () => (await tiles()).filter(inView).every(asked), 'the tiles in view ask');
    let all = await tiles();
    const first = all.filter(inView);
    assert.ok(first.length >= 6, `a screen holds several tiles (${first.length})`);
    const farBelow = all.filter((t) => t.top > 2 * HEIGHT);
    assert.ok(farBelow.length > 0, 'the first page reaches far below the view');
    assert.deepEqual(farBelow.filter(asked).map((t) => t.url), [], 'tiles far below the view ask for nothing');
    assert.ok(held.size < 60, `only tiles near the view ask (${held.size} of ${all.length})`);

    // A scroll far down, through the pages that come as the end of the grid
    // comes near: the first screen's requests are called off, and the tiles
    // now in view ask. No page is left on its way when the scroll ends (one
    // that came later would stand in for the further page asked for below).
    await until(page, async () => {
      if (await busy()) return false;
      if ((await tilesShown()) > 160) return true;
      await page.evaluate('window.scrollTo(0, document.documentElement.scrollHeight), 1');
      return false;
    }, 'more pages come as the grid scrolls');
    await page.evaluate("window.scrollTo(0, document.querySelectorAll('#grid .tile')[150].getBoundingClientRect().top + scrollY), 1");
    await until(page, () => first.every((t) => calledOff.has(heldNetwork.get(t.url))),
      'the requests of tiles scrolled far past are called off');
    await until(page, async () => (await tiles()).filter(inView).every(asked), 'the tiles scrolled to ask');
    all = await tiles();
    assert.deepEqual(all.filter((t) => first.some((f) => f.url === t.url) && t.src).map((t) => t.url), [],
      'tiles scrolled far past hold no request');

    // The server's answers arrive: those tiles show their pictures.
    const now = all.filter(inView);
    for (const t of now) {
      await browser.call('Fetch.fulfillRequest', {
        requestId: held.get(t.url), responseCode: 200, body: JPEG,
        responseHeaders: [{ name: 'Content-Type', value: 'image/jpeg' }],
      }, page.sessionId);
    }
    await until(page, async () => (await tiles()).filter(inView).every((t) => t.shown), 'the answered tiles show');
    // Back to the top: the first screen asks again.
    for (const t of first) held.delete(t.url);
    await page.evaluate('window.scrollTo(0, 0), 1');
    await until(page, () => first.every(asked), 'tiles scrolled back to ask again');

    // A further page that cannot be had is asked for once, not again and
    // again while the end of the grid stays near.
    await page.call('Fetch.enable', { patterns: [{ urlPattern: '*/api/thumb?*', requestStage: 'Request' },
      { urlPattern: '*/api/list?*', requestStage: 'Request' }] });
    await page.evaluate('window.scrollTo(0, document.documentElement.scrollHeight), 1');
    await until(page, async () => failedPages > 0 && !(await busy()), 'a further page is asked for and fails');
    for (let i = 0; i < 30; i += 1) await page.evaluate('new Promise((r) => requestAnimationFrame(() => r(1)))');
    const further = Math.max(...failedOffsets);
    assert.equal(failedOffsets.filter((o) => o === further).length, 1, 'a page that failed is not asked for again by itself');
    assert.ok(failedPages >= 1);
    process.stdout.write('ok\n');
  } finally {
    await browser.close();
    await stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
