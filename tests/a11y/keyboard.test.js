'use strict';
// The pages used with the keyboard alone, in the real browser: only key
// events reach the page. Every control that takes the focus shows a ring,
// the tab order follows the page, Enter and Space activate, the arrow keys
// move through the thumbnails, Escape closes the viewer, and the focus is
// never left on nothing after the page changes. Also the desktop's wishes
// the pages can read: 200 % zoom, less motion, more contrast.

const test = require('node:test');
const assert = require('node:assert');
const S = require('../server/support');
const B = require('./browser');
const F = require('./fixtures');

const encode = (p) => encodeURIComponent(p).replace(/%2F/g, '/');

// What has the focus: a short description, and whether a ring shows.
async function focused(page) {
  return page.evaluate(() => {
    const n = document.activeElement;
    if (!n || n === document.body) return { what: 'body', ring: false };
    const s = getComputedStyle(n);
    const ring = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2;
    const text = (n.getAttribute('aria-label') || n.innerText || n.value || '').replace(/\s+/g, ' ').trim();
    return { what: `${n.tagName.toLowerCase()}${n.id ? `#${n.id}` : ''} ${text}`.trim(), text, ring, id: n.id,
      tile: n.classList.contains('tile') ? Number(n.dataset.index) : null, inViewer: Boolean(n.closest('#viewer')) };
  });
}

// Presses a key or a chord such as "Shift+Tab", `times` times.
async function press(page, chord, times = 1) {
  const keys = chord.split('+');
  const key = keys.pop();
  for (let i = 0; i < times; i += 1) {
    for (const k of keys) await page.keyboard.down(k);
    await page.keyboard.press(key);
    for (const k of keys.reverse()) await page.keyboard.up(k);
    keys.reverse();
  }
}

// Presses Tab until `test` holds for the focused element; returns the
// elements passed on the way.
async function tabTo(page, test, key = 'Tab', limit = 40) {
  const seen = [];
  for (let i = 0; i < limit; i += 1) {
    await press(page, key);
    const f = await focused(page);
    seen.push(f);
    assert.ok(f.what === 'body' || f.ring, `no focus ring on ${f.what}`);
    if (test(f)) return seen;
  }
  throw new Error(`not reached by Tab: ${seen.map((f) => f.what).join(' | ')}`);
}

async function setUp(t, { gone = true } = {}) {
  const lib = F.makeLibrary(t);
  const folders = gone ? lib.folders : lib.folders.filter((f) => f !== lib.gone);
  const server = await S.startServer(t, { settings: { folders } });
  const browser = await B.launchBrowser(t);
  return { lib, server, browser };
}

async function library(browser, server, hash = '') {
  const page = await B.openPage(browser, server, `/face/index.html${hash}`);
  await page.waitForFunction(() => document.querySelector('#grid .tile'), { timeout: 60000 });
  await B.settled(page);
  return page;
}

test('library by keyboard: tab order, grid arrows, folders, viewer', async (t) => {
  const { lib, server, browser } = await setUp(t);
  const page = await library(browser, server);

  // A focus that lands on the skip link as the window opens (as some
  // window managers give it) leaves it out of sight.
  const skipShown = () => page.evaluate(() => document.querySelector('a.skip').getBoundingClientRect().bottom > 0);
  await page.evaluate(() => document.querySelector('a.skip').focus());
  assert.strictEqual(await skipShown(), false, 'the skip link stays hidden without the keyboard');
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#grid .tile'));
  await B.settled(page);

  // The skip link comes first, shows, and takes the focus to the content.
  await press(page, 'Tab');
  let f = await focused(page);
  assert.match(f.what, /^a Skip to content/);
  assert.ok(f.ring, 'the skip link shows a focus ring');
  assert.strictEqual(await skipShown(), true, 'the skip link shows when reached by Tab');
  await press(page, 'Enter');
  assert.strictEqual((await focused(page)).id, 'main');

  // From the top: skip link, the pages, the search, the views, the library
  // folders, the folder's sort and kind, then the grid as one stop (its
  // current tile).
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#grid .tile'));
  await B.settled(page);
  const order = (await tabTo(page, (x) => x.tile !== null)).map((x) => x.id || x.text);
  assert.deepStrictEqual(order, ['Skip to content', 'Library', 'Preferences', 'About', 'search', 'Timeline', 'Recently Added',
    'Artists', 'Albums', 'Photos', 'Many', 'Gone (missing)', 'sort', 'order', 'kind', 'Holidays Folder']);
  const after = await tabTo(page, () => true);
  assert.notStrictEqual(typeof after[0].tile, 'number', 'the grid is a single tab stop');
  await press(page, 'Shift+Tab');
  assert.strictEqual((await focused(page)).tile, 0);

  // Arrows move through the grid, by row and by column; Home and End.
  const cols = await page.evaluate(() => {
    const all = [...document.querySelectorAll('#grid .tile')];
    return all.filter((x) => x.getBoundingClientRect().top === all[0].getBoundingClientRect().top).length;
  });
  const count = await page.$$eval('#grid .tile', (all) => all.length);
  assert.ok(cols > 1 && cols < count, `${cols} columns of ${count} tiles`);
  await press(page, 'ArrowRight');
  assert.strictEqual((await focused(page)).tile, 1);
  await press(page, 'ArrowDown');
  assert.strictEqual((await focused(page)).tile, 1 + cols);
  await press(page, 'ArrowUp');
  await press(page, 'ArrowLeft');
  assert.strictEqual((await focused(page)).tile, 0);
  await press(page, 'End');
  f = await focused(page);
  assert.strictEqual(f.tile, count - 1);
  assert.ok(f.ring, 'a tile shows a focus ring');
  await press(page, 'Home');
  assert.strictEqual((await focused(page)).tile, 0);
  // The grid remembers its current tile when the focus comes back.
  await press(page, 'ArrowRight', 2);
  await press(page, 'Tab');
  await press(page, 'Shift+Tab');
  assert.strictEqual((await focused(page)).tile, 2);

  // A name that is not UTF-8 is named as it most likely was written.
  const names = await page.$$eval('#grid .tile .name', (all) => all.map((n) => n.textContent));
  assert.ok(names.includes('caf\u00e9.png'), names.join(', '));

  // Enter opens a folder; the focus goes to its heading, and Tab leads on
  // through the path's links to its first tile.
  await press(page, 'Home');
  await press(page, 'Enter');
  await page.waitForFunction(() => document.querySelector('#heading').textContent.includes('Holidays'));
  await B.settled(page);
  f = await focused(page);
  assert.strictEqual(f.id, 'heading', `focus after opening a folder: ${f.what}`);
  assert.match(f.text, /Photos.*Holidays/);
  await press(page, 'Tab');
  assert.strictEqual((await focused(page)).text, 'Photos');
  const between = (await tabTo(page, (x) => x.tile !== null)).map((x) => x.id || x.text);
  assert.deepStrictEqual(between.slice(0, -1), ['sort', 'order', 'kind']);
  assert.match((await focused(page)).text, /^beach\.png/);
  // Going back (the browser's own command, which the page gets no key
  // for) returns to the folder, focus on its heading.
  await page.goBack();
  await page.waitForFunction(() => !document.querySelector('#heading').textContent.includes('Holidays'));
  await B.settled(page);
  assert.strictEqual((await focused(page)).id, 'heading');

  // Space on a picture opens the viewer, which takes the focus; the arrows
  // step, Tab stays inside, Escape closes and the focus lands on the tile
  // of the picture last shown.
  await tabTo(page, (x) => x.tile !== null);
  await press(page, 'ArrowRight', 2);
  const opened = (await focused(page)).tile;
  await press(page, 'Space');
  await page.waitForSelector('#viewer:not(.hidden)');
  f = await focused(page);
  assert.ok(f.inViewer && f.ring, `viewer focus: ${f.what}`);
  await press(page, 'ArrowRight');
  for (let i = 0; i < 8; i += 1) {
    await press(page, 'Tab');
    assert.ok((await focused(page)).inViewer, 'Tab leaves the open viewer');
  }
  await press(page, 'Escape');
  await page.waitForSelector('#viewer.hidden');
  f = await focused(page);
  assert.strictEqual(f.tile, opened + 1, `focus after closing the viewer: ${f.what}`);
  // Enter opens it as well; the close button closes with Enter.
  await press(page, 'Enter');
  await page.waitForSelector('#viewer:not(.hidden)');
  assert.strictEqual((await focused(page)).id, 'viewer-close');
  await press(page, 'Enter');
  await page.waitForSelector('#viewer.hidden');
  assert.strictEqual((await focused(page)).tile, opened + 1);

  // A folder list link keeps the focus after its folder opens.
  await tabTo(page, (x) => x.text === 'Many', 'Shift+Tab');
  await press(page, 'Enter');
  await page.waitForFunction(() => document.querySelector('#heading').textContent.includes('Many'));
  await B.settled(page);
  assert.strictEqual((await focused(page)).text, 'Many');
  // A folder that cannot be shown says so, and the focus is not lost.
  await tabTo(page, (x) => x.text === 'Gone (missing)');
  await press(page, 'Enter');
  await page.waitForFunction(() => !document.querySelector('#message').classList.contains('hidden'));
  assert.notStrictEqual((await focused(page)).what, 'body');
  assert.match(await page.$eval('#announce', (n) => n.textContent), /cannot be shown/);
  void lib;
});

test('many entries: the grid grows under the keyboard without losing the focus', async (t) => {
  const { lib, server, browser } = await setUp(t);
  const page = await library(browser, server, `#path=${encode(lib.many)}`);
  assert.strictEqual(await page.$eval('#count', (n) => n.textContent), `${F.MANY} items`);
  await tabTo(page, (x) => x.tile !== null);
  // End reaches the last tile shown. The rest come a page at a time as the
  // end of the grid comes near, with the focus staying where it was, or
  // through Show more.
  const count = () => page.$$eval('#grid .tile', (all) => all.length);
  let pages = 0;
  for (;;) {
    await B.settled(page);
    const shown = await count();
    await press(page, 'End');
    assert.strictEqual((await focused(page)).tile, shown - 1);
    if (shown >= F.MANY) break;
    assert.ok((pages += 1) < 30, 'every entry comes in the end');
    await B.settled(page);
    if (await count() > shown) {
      assert.strictEqual((await focused(page)).tile, shown - 1, 'the focus stays as the grid grows');
      continue;
    }
    await press(page, 'Tab');
    let f = await focused(page);
    if (f.id === 'more-button') {
      // Show more keeps the focus while entries remain; once the last page
      // came (asked for by the button, or by the scroll to the end just
      // before), the focus is on its first tile, one of those new here.
      do {
        const before = await count();
        await press(page, 'Enter');
        await page.waitForFunction((n) => document.querySelectorAll('#grid .tile').length > n, {}, before);
        await B.settled(page);
        f = await focused(page);
      } while (f.id === 'more-button');
      assert.strictEqual(await count(), F.MANY);
      assert.ok(f.tile >= shown && f.tile < F.MANY, `focus after the last entries came: ${f.what}`);
    } else {
      // More came by scrolling just before the Tab, which then went past the
      // grid's end; back in the grid, the tile it left is the current one.
      await tabTo(page, (x) => x.tile !== null && x.tile !== undefined, 'Shift+Tab');
      f = await focused(page);
      assert.strictEqual(f.tile, shown - 1, `focus back in the grid: ${f.what}`);
    }
  }
  await press(page, 'End');
  const f = await focused(page);
  assert.strictEqual(f.tile, F.MANY - 1);
  assert.match(f.text, new RegExp(`^note ${F.MANY - 1}\\.txt`));
});

test('preferences by keyboard: add and remove a folder', async (t) => {
  // Every folder must exist for the list to be saved.
  const { lib, server, browser } = await setUp(t, { gone: false });
  const page = await B.openPage(browser, server, '/face/prefs.html');
  await page.waitForFunction(() => document.querySelector('#folders li'));
  const before = await page.$$eval('#folders li', (all) => all.length);
  const seen = await tabTo(page, (x) => x.id === 'add-path');
  // Remove buttons name their folder.
  assert.ok(seen.some((x) => x.text === `Remove ${lib.photos}`), seen.map((x) => x.what).join(' | '));
  await page.keyboard.type(lib.extra);
  await press(page, 'Enter');
  await page.waitForFunction((n) => document.querySelectorAll('#folders li').length === n + 1, {}, before);
  assert.strictEqual(await page.$eval('#folders-status', (n) => n.textContent), 'Saved.');
  assert.strictEqual((await focused(page)).id, 'add-path');
  // Back to the new folder's Remove button; Space removes it, and the focus
  // goes to the Remove button now in its place.
  await press(page, 'Shift+Tab');
  assert.strictEqual((await focused(page)).text, `Remove ${lib.extra}`);
  await press(page, 'Space');
  await page.waitForFunction((n) => document.querySelectorAll('#folders li').length === n, {}, before);
  const f = await focused(page);
  assert.strictEqual(f.text, `Remove ${lib.many}`);
  assert.ok(f.ring);
});

test('media info by keyboard: the page buttons keep the focus at the ends', async (t) => {
  const { lib, server, browser } = await setUp(t);
  const page = await B.openPage(browser, server, `/face/minfo.html?path=${encode(`${lib.photos}/report.pdf`)}`);
  await page.waitForFunction(() => !document.querySelector('#pages').classList.contains('hidden'), { timeout: 60000 });
  await B.settled(page);
  await tabTo(page, (x) => x.id === 'next');
  await press(page, 'Enter');
  await page.waitForFunction(() => document.querySelector('#page-text').textContent === 'Page 2 of 2');
  await B.settled(page);
  // Next is now disabled: the focus moved to Previous, not to nothing.
  let f = await focused(page);
  assert.strictEqual(f.id, 'prev', f.what);
  await press(page, 'Space');
  await page.waitForFunction(() => document.querySelector('#page-text').textContent === 'Page 1 of 2');
  await B.settled(page);
  f = await focused(page);
  assert.strictEqual(f.id, 'next', f.what);
});

test('every page reflows at 200 % zoom, and follows less motion and more contrast', async (t) => {
  const { lib, server, browser } = await setUp(t);
  const pages = ['/face/index.html', `/face/index.html#path=${encode(lib.many)}`, '/face/prefs.html', '/face/about.html',
    `/face/minfo.html?path=${encode(`${lib.photos}/photo 1.png`)}`, F.statusPage(), F.statusPage('busy')];
  for (const url of pages) {
    const page = await B.openPage(browser, server, url, { zoom: 2 });
    await page.waitForFunction(() => document.readyState === 'complete');
    await B.settled(page);
    // Nothing wider than the window, and no text cut off inside its box.
    const problems = await page.evaluate(() => {
      const out = [];
      if (document.documentElement.scrollWidth > window.innerWidth + 1) {
        out.push(`page is ${document.documentElement.scrollWidth}px wide in ${window.innerWidth}px`);
      }
      for (const n of document.querySelectorAll('h1, h2, button, label, a, th, td, p')) {
        if (!n.offsetParent || n.closest('.sr-only, .skip') || n.getBoundingClientRect().width <= 1) continue;
        const s = getComputedStyle(n);
        if (s.textOverflow === 'ellipsis') continue;
        if (n.scrollWidth > n.clientWidth + 1 && s.overflowX === 'hidden') out.push(`${n.tagName} "${n.textContent.slice(0, 40)}" cut off`);
        if (n.getBoundingClientRect().right > window.innerWidth + 1) out.push(`${n.tagName} "${n.textContent.slice(0, 40)}" beyond the window`);
      }
      return out;
    });
    assert.deepStrictEqual(problems, [], `${url} at 200 %`);
    await page.close();
  }

  // Less motion: the status page's spinner and the library's progress stand still.
  const still = await B.openPage(browser, null, F.statusPage('busy'));
  await still.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'reduce' }]);
  assert.strictEqual(await still.$eval('.spinner', (n) => getComputedStyle(n).animationName), 'none');
  const lib1 = await library(browser, server);
  await lib1.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'reduce' }]);
  assert.match(await lib1.$eval('#progress-fill', (n) => getComputedStyle(n).transitionDuration), /^0s/);
  // More contrast: secondary text takes the main text's colour.
  const cdp = await lib1.createCDPSession();
  await cdp.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-contrast', value: 'more' }] });
  const [muted, ink] = await lib1.$eval('#count', (n) => [getComputedStyle(n).color, getComputedStyle(document.body).color]);
  assert.strictEqual(muted, ink);
});
