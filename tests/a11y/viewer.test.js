'use strict';
// The viewer in the real browser against the real server: every page of a
// PDF by keyboard and buttons with its number shown; a panorama much wider
// than the first view zoomed by keys, the wheel and a drag, shown sharper as
// the zoom grows; a slideshow that goes on by itself at the pace kept in
// the browser, pauses on Space and ends on Escape. Each state is audited,
// and photographed (1066x666) for a person to look at.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const S = require('../server/support');
const B = require('./browser');

const SHOTS = process.env.TROVIA_SCREENSHOT_DIR || path.join(process.cwd(), 'screenshots');
const encode = (p) => encodeURIComponent(p).replace(/%2F/g, '/');

// A folder of `files` ({ name: bytes }) shown in a tab of 1066x666; `pace`
// is the slideshow's pace in the browser's storage before the page loads.
async function folderPage(t, files, { pace } = {}) {
  const root = S.tempDir(t, 'trovia-viewer-');
  for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(root, name), bytes);
  const server = await S.startServer(t, { settings: { folders: [root] } });
  const browser = await B.launchBrowser(t);
  const page = await browser.newPage();
  await page.setViewport({ width: 1066, height: 666 });
  await page.setExtraHTTPHeaders({ 'X-Trovia-Key': server.key });
  if (pace) {
    await page.evaluateOnNewDocument((s) => {
      if (!localStorage.getItem('viewer.pace')) localStorage.setItem('viewer.pace', s);
    }, String(pace));
  }
  await page.goto(`http://127.0.0.1:${server.port}/face/index.html#path=${encode(root)}`, { waitUntil: 'load' });
  await page.waitForFunction((n) => document.querySelectorAll('#grid .tile').length === n, { timeout: 60000 },
    Object.keys(files).length);
  await B.settled(page);
  return { root, server, page };
}

// Opens the file named `name` from its tile by keyboard.
async function open(page, name) {
  await page.focus(`#grid .tile[title="${name}"]`);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#viewer:not(.hidden)');
  await page.waitForFunction((n) => document.getElementById('viewer-name').textContent === n, {}, name);
}

// The picture shown, once loaded.
async function shown(page) {
  await page.waitForFunction(() => {
    const img = document.getElementById('viewer-img');
    return img.complete && img.naturalWidth > 0;
  }, { timeout: 60000 });
  return page.evaluate(() => {
    const img = document.getElementById('viewer-img');
    const r = img.getBoundingClientRect();
    return { src: img.getAttribute('src'), natural: img.naturalWidth, width: r.width, height: r.height,
      left: r.left, top: r.top, transform: img.style.transform };
  });
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const pageText = (page, want) => page.waitForFunction((w) => document.getElementById('page-text').textContent === w,
  { timeout: 60000 }, want);

async function audited(page, label) {
  const violations = await B.auditPage(page);
  assert.deepStrictEqual(violations, [], B.describe(label, violations));
}

async function photograph(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `viewer-${name}.png`) });
}

test('a PDF is paged through by keys and buttons, with its page number, and on to the next file', async (t) => {
  const { page } = await folderPage(t, {
    'a photo.png': S.makePng(120, 80), 'manual.pdf': S.makePdf(13), 'z photo.png': S.makePng(80, 120),
  });
  await open(page, 'manual.pdf');
  await pageText(page, 'Page 1 of 13');
  assert.match((await shown(page)).src, /index=0/);
  assert.ok(await page.$eval('#page-prev', (b) => b.disabled), 'no page before the first');

  // Page Down and the right arrow turn a page each; Page Up one back.
  await page.keyboard.press('PageDown');
  await pageText(page, 'Page 2 of 13');
  await page.keyboard.press('ArrowRight');
  await pageText(page, 'Page 3 of 13');
  assert.match((await shown(page)).src, /index=2(&|$)/);
  await page.keyboard.press('PageUp');
  await pageText(page, 'Page 2 of 13');
  // The buttons, by keyboard: the focus stays on the button used.
  await page.focus('#page-next');
  await page.keyboard.press('Enter');
  await pageText(page, 'Page 3 of 13');
  assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'page-next');
  await page.click('#page-next');
  await pageText(page, 'Page 4 of 13');
  assert.match((await shown(page)).src, /index=3(&|$)/);
  assert.match(await page.$eval('#viewer-img', (i) => i.alt), /manual\.pdf, page 4 of 13/);
  await page.click('#page-prev');
  await pageText(page, 'Page 3 of 13');
  await shown(page);
  await audited(page, 'PDF pager');
  await photograph(page, 'pdf-pager');
  // In a narrow window the bars wrap: every control stays whole in view.
  await page.setViewport({ width: 560, height: 600 });
  await page.waitForFunction(() => innerWidth === 560);
  const cut = await page.evaluate(() => [...document.querySelectorAll('#viewer button, #viewer select, #page-text')]
    .filter((n) => n.offsetParent !== null)
    .filter((n) => { const r = n.getBoundingClientRect(); return r.left < 0 || r.right > innerWidth || r.top < 0 || r.bottom > innerHeight; })
    .map((n) => n.id));
  assert.deepStrictEqual(cut, [], 'controls cut off in a narrow window');
  await photograph(page, 'pdf-pager-narrow');
  await page.setViewport({ width: 1066, height: 666 });

  // End goes to the last page; past it the arrow goes on to the next file,
  // and back from there to the document, at its first page.
  await page.keyboard.press('End');
  await pageText(page, 'Page 13 of 13');
  assert.ok(await page.$eval('#page-next', (b) => b.disabled), 'no page after the last');
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.getElementById('viewer-name').textContent === 'z photo.png');
  assert.ok(await page.$eval('#viewer-pages', (p) => p.classList.contains('hidden')), 'a photo has no pages');
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction(() => document.getElementById('viewer-name').textContent === 'manual.pdf');
  await pageText(page, 'Page 1 of 13');
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction(() => document.getElementById('viewer-name').textContent === 'a photo.png');
});

test('a panorama zooms by keys, wheel, pinch and drag, sharper than its first view, and pans; a photo shows its own pixels', async (t) => {
  const { page } = await folderPage(t, {
    'panorama.png': S.makePng(9000, 1500, [40, 90, 160]), 'photo.png': S.makePng(2400, 1600, [90, 40, 160]),
  });
  await open(page, 'panorama.png');
  const fit = await shown(page);
  assert.strictEqual(fit.natural, 1280, 'the first view is the server\'s 1280 px one');
  assert.ok(fit.width <= 1066 && fit.width > 900, `the panorama fits the window: ${fit.width} px`);
  assert.ok(await page.$eval('#zoom-fit', (b) => b.disabled), 'already fitted');

  // The zoom shown counts the picture's own pixels: 1023 of 9000 at fit.
  const level = async () => Number((await text(page, 'zoom-level')).replace(' %', ''));
  assert.strictEqual(await level(), Math.round((fit.width * 100) / 9000));
  // + zooms in around the middle; the view asked for grows with the zoom.
  for (let i = 0; i < 4; i += 1) await page.keyboard.press('+');
  assert.ok(await level() > Math.round((fit.width * 100) / 9000) * 2, 'the zoom shown grows');
  const zoomed = await page.evaluate(() => document.getElementById('viewer-img').getBoundingClientRect().width);
  assert.ok(zoomed > fit.width * 2, `zoomed to ${zoomed} px`);
  await page.waitForFunction(() => {
    const img = document.getElementById('viewer-img');
    return img.complete && img.naturalWidth > 1280;
  }, { timeout: 60000 });
  const sharp = await shown(page);
  assert.match(sharp.src, /[?&]size=\d+/);
  // Zoomed all the way, the view is the panorama's own 9000 px.
  for (let i = 0; i < 12; i += 1) await page.keyboard.press('+');
  await page.waitForFunction(() => {
    const img = document.getElementById('viewer-img');
    return img.complete && img.naturalWidth === 9000;
  }, { timeout: 60000 });
  for (let i = 0; i < 6; i += 1) await page.keyboard.press('-');
  const back = await shown(page);
  assert.ok(back.width < 9000 && back.width > fit.width, `zoomed out to ${back.width} px`);
  assert.strictEqual(back.natural, 9000, 'the sharpest view is kept');

  // The arrows pan while zoomed, and stop at the picture's edge.
  await page.keyboard.press('ArrowRight');
  const panned = await shown(page);
  assert.ok(panned.left < sharp.left, 'the right arrow shows more of the right');
  for (let i = 0; i < 200; i += 1) await page.keyboard.press('ArrowRight');
  const edge = await shown(page);
  assert.ok(Math.abs(edge.left + edge.width - (await page.$eval('#viewer-stage', (s) => s.getBoundingClientRect().right))) < 1,
    'the picture\'s right edge stops at the stage\'s');
  // A drag pans back to the left.
  const stage = await page.$eval('#viewer-stage', (s) => { const r = s.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
  await page.mouse.move(stage.x, stage.y);
  await page.mouse.down();
  await page.mouse.move(stage.x + 300, stage.y, { steps: 5 });
  await page.mouse.up();
  assert.ok(Math.abs((await shown(page)).left - (edge.left + 300)) < 2, 'the drag moved the picture with it');
  await audited(page, 'zoomed photo');
  await photograph(page, 'zoomed-photo');

  // Fit, by keyboard, fits again and hands the focus on; so does 0.
  await page.focus('#zoom-fit');
  await page.keyboard.press('Enter');
  assert.ok(Math.abs((await shown(page)).width - fit.width) < 1, 'fitted again');
  assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'zoom-in');
  await page.keyboard.press('+');
  await page.keyboard.press('0');
  assert.ok(Math.abs((await shown(page)).width - fit.width) < 1, 'fitted again');
  // A double click on the picture zooms in, another back to the fit; a
  // click on it leaves it be.
  await page.mouse.click(stage.x, stage.y, { clickCount: 2 });
  await page.waitForFunction((w) => document.getElementById('viewer-img').getBoundingClientRect().width > w * 2, {}, fit.width);
  await page.mouse.click(stage.x, stage.y, { clickCount: 2 });
  await page.waitForFunction((w) => Math.abs(document.getElementById('viewer-img').getBoundingClientRect().width - w) < 1, {}, fit.width);
  await page.mouse.click(stage.x, stage.y);
  assert.strictEqual(await page.evaluate(() => document.getElementById('viewer').classList.contains('hidden')), false);
  // The wheel with Ctrl zooms in at the pointer, and out.
  await page.keyboard.down('Control');
  await page.mouse.wheel({ deltaY: -400 });
  await page.keyboard.up('Control');
  await page.waitForFunction((w) => document.getElementById('viewer-img').getBoundingClientRect().width > w * 1.5, {}, fit.width);
  await page.keyboard.press('-');
  for (let i = 0; i < 20; i += 1) await page.keyboard.press('-');
  assert.ok(Math.abs((await shown(page)).width - fit.width) < 1, 'never smaller than the fit');
  // Not zoomed, the arrows go on to the next file.

  // Two fingers spreading apart zoom in; together again, back to the fit.
  const pinch = async (from, to) => {
    const cdp = await page.createCDPSession();
    const points = (d) => [{ x: stage.x - d, y: stage.y, id: 1 }, { x: stage.x + d, y: stage.y, id: 2 }];
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: points(from) });
    for (let i = 1; i <= 5; i += 1) {
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: points(from + ((to - from) * i) / 5) });
    }
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await cdp.detach();
  };
  await pinch(50, 200);
  const pinched = (await shown(page)).width;
  assert.ok(pinched > fit.width * 3, `pinched to ${pinched} px`);
  await pinch(200, 20);
  assert.ok(Math.abs((await shown(page)).width - fit.width) < 1, 'pinched back to the fit');

  // A photo the browser reads, no larger than the largest view, is shown
  // as its own file once zoomed: every one of its pixels.
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.getElementById('viewer-name').textContent === 'photo.png');
  assert.strictEqual((await shown(page)).natural, 1280);
  // A click beside it, at the fit, closes the viewer.
  const beside = await page.$eval('#viewer-img', (i) => { const r = i.getBoundingClientRect(); return { x: r.right + 20, y: r.y + r.height / 2 }; });
  await page.mouse.click(beside.x, beside.y);
  await page.waitForSelector('#viewer.hidden');
  await open(page, 'photo.png');
  // Once the viewer knows the photo's own size (the zoom shown counts its
  // pixels), the zoom asks for the original.
  await page.waitForFunction(() => document.getElementById('zoom-level').textContent !== '100 %', { timeout: 60000 });
  for (let i = 0; i < 3; i += 1) await page.keyboard.press('+');
  await page.waitForFunction(() => {
    const img = document.getElementById('viewer-img');
    return img.complete && img.naturalWidth === 2400;
  }, { timeout: 60000 });
  assert.match((await shown(page)).src, /^\/api\/file\?/);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#viewer.hidden');
});

// A photo of 12000 x 12000 (red rising left to right, green top to
// bottom) zoomed far past its largest view: the part the stage shows comes
// at the screen's scale, laid exactly over the picture, and goes at the fit.
test('a huge photo zoomed in is sharp: the part shown comes at the screen\'s scale, where it belongs', async (t) => {
  const work = S.tempDir(t);
  const big = path.join(work, 'huge.jpg');
  const v = (n) => path.join(work, `${n}.v`);
  execFileSync('vips', ['xyz', v('xy'), '12000', '12000']);
  execFileSync('vips', ['linear', v('xy'), v('rg'), `${255 / 12000} ${255 / 12000}`, '0 0']);
  execFileSync('vips', ['bandjoin_const', v('rg'), v('rgb'), '64']);
  execFileSync('vips', ['cast', v('rgb'), v('rgb8'), 'uchar']);
  execFileSync('vips', ['copy', v('rgb8'), `${big}[Q=90]`, '--interpretation', 'srgb']);
  const { page } = await folderPage(t, { 'huge.jpg': fs.readFileSync(big) });
  await open(page, 'huge.jpg');
  await shown(page);
  // The picture's own size is known once the viewer has asked: the zoom
  // shown counts its pixels (a few in a hundred at the fit).
  await page.waitForFunction(() => /^\d %$/.test(document.getElementById('zoom-level').textContent), { timeout: 60000 });
  for (let i = 0; i < 14; i += 1) await page.keyboard.press('+');
  const part = await page.waitForFunction(() => {
    const p = document.querySelector('#viewer-stage .picture-part');
    return p && p.style.display !== 'none' && p.complete && p.naturalWidth > 0 && /[?&]x=\d+/.test(p.getAttribute('src')) && p;
  }, { timeout: 60000 });
  const seen = await page.evaluate((p) => {
    const stage = document.getElementById('viewer-stage').getBoundingClientRect();
    const img = document.getElementById('viewer-img').getBoundingClientRect();
    const r = p.getBoundingClientRect();
    const cx = stage.left + stage.width / 2;
    const cy = stage.top + stage.height / 2;
    const canvas = document.createElement('canvas');
    canvas.width = p.naturalWidth;
    canvas.height = p.naturalHeight;
    const g = canvas.getContext('2d');
    g.drawImage(p, 0, 0);
    const px = g.getImageData(Math.floor(((cx - r.left) / r.width) * p.naturalWidth), Math.floor(((cy - r.top) / r.height) * p.naturalHeight), 1, 1).data;
    return {
      covers: r.left <= stage.left + 1 && r.top <= stage.top + 1 && r.right >= stage.right - 1 && r.bottom >= stage.bottom - 1,
      sharpness: p.naturalWidth / (r.width * window.devicePixelRatio),
      red: px[0], green: px[1],
      // What the picture holds at the stage's middle.
      wantRed: (((cx - img.left) / img.width) * 12000 * 255) / 12000,
      wantGreen: (((cy - img.top) / img.height) * 12000 * 255) / 12000,
      src: p.getAttribute('src'),
    };
  }, part);
  assert.ok(seen.covers, `the part covers the stage: ${JSON.stringify(seen)}`);
  assert.ok(seen.sharpness >= 0.95, `a pixel of the part to a pixel of the screen: ${JSON.stringify(seen)}`);
  assert.ok(Math.abs(seen.red - seen.wantRed) < 10 && Math.abs(seen.green - seen.wantGreen) < 10, `in its place: ${JSON.stringify(seen)}`);
  assert.ok(Number(new URLSearchParams(seen.src.split('?')[1]).get('size')) > 4096, seen.src);
  await audited(page, 'huge photo zoomed in');
  await photograph(page, 'huge-zoomed');
  await page.keyboard.press('0');
  await page.waitForFunction(() => document.querySelector('#viewer-stage .picture-part').style.display === 'none');
});

test('a slideshow goes on by itself at the pace kept, pauses on Space and ends on Escape', async (t) => {
  const files = {};
  ['red', 'green', 'blue'].forEach((name, i) => { files[`${i + 1} ${name}.png`] = S.makePng(160, 100, [[200, 40, 40], [40, 180, 60], [40, 60, 200]][i]); });
  files['notes.pdf'] = S.makePdf(1);
  const { page } = await folderPage(t, files, { pace: 0.3 });
  assert.strictEqual(await page.$eval('#show-pace', (s) => s.selectedOptions[0].textContent), '0.3 s');
  await open(page, '1 red.png');
  await page.keyboard.press('s');
  assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'show-pause');
  // It goes on by itself through the pictures (the PDF is left out), and
  // round again after the last.
  for (const name of ['2 green.png', '3 blue.png', '1 red.png']) {
    await page.waitForFunction((n) => document.getElementById('viewer-name').textContent === n, { timeout: 60000 }, name);
  }
  await shown(page);
  await audited(page, 'slideshow');
  await photograph(page, 'slideshow');
  // Space pauses (the button says so) and again goes on.
  const says = (label) => page.waitForFunction((l) => document.getElementById('show-pause').textContent === l, {}, label);
  await page.keyboard.press('Space');
  await says('Resume');
  await page.keyboard.press('Space');
  await says('Pause');
  await page.waitForFunction(() => document.getElementById('viewer-name').textContent === '2 green.png', { timeout: 60000 });
  // Escape ends the slideshow and keeps the picture; a second one closes.
  await page.keyboard.press('Escape');
  assert.ok(await page.$eval('#show-pause', (b) => b.classList.contains('hidden')));
  assert.strictEqual(await text(page, 'show-start'), 'Slideshow');
  assert.strictEqual(await page.evaluate(() => document.getElementById('viewer').classList.contains('hidden')), false);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#viewer.hidden');

  // The pace chosen is kept for the next visit.
  await open(page, '1 red.png');
  await page.select('#show-pace', '10');
  await page.reload({ waitUntil: 'load' });
  assert.strictEqual(await page.$eval('#show-pace', (s) => s.value), '10');
  assert.strictEqual(await page.evaluate(() => localStorage.getItem('viewer.pace')), '10');
});
