'use strict';
// The library page's views as a person sees them, in Debian's chromium,
// against the media server and its index with one folder of BENCH_FILES
// small photos (100,000), each figure the median of BENCH_RUNS (7):
//
// - search: from the input event of the last key typed to the first frame
//   drawn with the results (the page's own pause after a key included),
//   and the server's part of it (the request's start to its answer's end);
// - a file saved into the folder shown, from the write to the first frame
//   with its tile;
// - the timeline, from the click on its link to the first frame with its
//   first tiles.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const { startServer } = require('../support/server');

const BUNDLE = process.env.TROVIA_BUNDLE;
const FILES = Number(process.env.BENCH_FILES) || 100000;
const RUNS = Number(process.env.BENCH_RUNS) || 7;
const CHROMIUM = process.env.TROVIA_CHROMIUM || '/usr/bin/chromium';

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ms = (x) => `${x.toFixed(0)} ms`;

function get(server, url) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: server.port, path: url, headers: { 'X-Trovia-Key': server.key } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')))
        : reject(new Error(`${url}: ${res.statusCode}`))));
    }).on('error', reject);
  });
}

// In the page: the time of the first frame drawn once `test` holds, from
// `start` (a performance.now() time).
const FRAME_WHEN = `(test, start) => new Promise((done) => {
  const check = () => {
    if (!test()) { requestAnimationFrame(check); return; }
    requestAnimationFrame(() => done(performance.now() - start));
  };
  check();
})`;

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-bench-views-'));
  const dir = path.join(work, 'library', 'photos');
  fs.mkdirSync(dir, { recursive: true });
  const photo = path.join(work, 'photo.jpg');
  execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=64x48', '-frames:v', '1', photo]);
  for (let i = 1; i <= FILES; i += 1) fs.copyFileSync(photo, path.join(dir, `IMG_${String(i).padStart(6, '0')}.jpg`));
  const server = await startServer(BUNDLE, path.join(work, 'home'), { folders: [dir] });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-bench-chromium-'));
  let browser;
  try {
    const started = Date.now();
    for (;;) {
      const p = (await get(server, '/api/progress')).index;
      if (p && p.state === 'watching' && p.done >= FILES) break;
      await sleep(200);
    }
    console.log(`${FILES} photos indexed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking', `--user-data-dir=${profile}`];
    if (process.getuid() === 0) args.push('--no-sandbox');
    browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: false, pipe: true, args,
      defaultViewport: { width: 1280, height: 900 } });
    const page = await browser.newPage();
    await page.setExtraHTTPHeaders({ 'X-Trovia-Key': server.key });
    await page.goto(`http://127.0.0.1:${server.port}/face/index.html`, { waitUntil: 'load' });
    await page.waitForFunction(() => document.querySelector('#grid .tile') && document.querySelector('main').getAttribute('aria-busy') === 'false');

    // Search: a different number each run, typed as a person types it.
    const search = [];
    const answers = [];
    for (let run = 0; run < RUNS; run += 1) {
      const want = `IMG_${String(1 + Math.floor((run + 0.5) * FILES / RUNS)).padStart(6, '0')}.jpg`;
      await page.evaluate(() => { const f = document.getElementById('search'); f.value = ''; f.focus(); });
      await page.evaluate(() => { window.lastKey = 0; document.getElementById('search').addEventListener('input', () => { window.lastKey = performance.now(); }); });
      await page.keyboard.type(want.slice(0, -4), { delay: 30 });
      const at = await page.evaluate(() => window.lastKey);
      search.push(await page.evaluate(`(${FRAME_WHEN})(() => { const t = document.querySelector('#grid .tile'); return t && t.title === ${JSON.stringify(want)}
        && document.querySelectorAll('#grid .tile').length === 1; }, ${at})`));
      // The request of the whole text: from its start to its answer's end.
      answers.push(await page.evaluate((q) => {
        const r = performance.getEntriesByType('resource').filter((e) => e.name.includes(`/api/search?q=${q}&`)).pop();
        return r ? r.responseEnd - r.startTime : NaN;
      }, want.slice(0, -4)));
    }
    console.log(`search of ${FILES} files, last key to results drawn: median ${ms(median(search))} (${search.map(ms).join(', ')});`
      + ` of which the server's answer: median ${ms(median(answers))}, the page's pause after a key: 40 ms`);

    // A new file in the folder shown: named to come first.
    const live = [];
    await page.goto(`http://127.0.0.1:${server.port}/face/index.html#path=${encodeURIComponent(dir).replace(/%2F/g, '/')}`, { waitUntil: 'load' });
    await page.waitForFunction(() => document.querySelector('#grid .tile') && document.querySelector('main').getAttribute('aria-busy') === 'false');
    for (let run = 0; run < RUNS; run += 1) {
      const name = `A new ${run}.jpg`;
      const shown = page.evaluate(`(() => { const start = performance.now(); window.benchStart = start;
        return (${FRAME_WHEN})(() => [...document.querySelectorAll('#grid .tile')].some((t) => t.title === ${JSON.stringify(name)}), start); })()`);
      const wrote = await page.evaluate(() => performance.now());
      fs.copyFileSync(photo, path.join(dir, name));
      const total = await shown;
      const started = await page.evaluate(() => window.benchStart);
      live.push(total - (wrote - started));
      await sleep(400);
    }
    console.log(`a file saved into the folder shown, write to its tile drawn: median ${ms(median(live))} (${live.map(ms).join(', ')})`);

    const timeline = [];
    for (let run = 0; run < RUNS; run += 1) {
      await page.evaluate(() => { location.hash = '#recent'; });
      await page.waitForFunction(() => location.hash === '#recent' && document.querySelector('#grid .tile') && document.querySelector('main').getAttribute('aria-busy') === 'false');
      timeline.push(await page.evaluate(`(() => { const start = performance.now(); document.querySelector('#view-list a[href="#timeline"]').click();
        return (${FRAME_WHEN})(() => location.hash === '#timeline' && document.querySelector('#grid li.month + li .tile'), start); })()`));
    }
    console.log(`timeline of ${FILES} photos, click to first tiles drawn: median ${ms(median(timeline))} (${timeline.map(ms).join(', ')})`);
  } finally {
    if (browser) await browser.close();
    server.child.kill('SIGTERM');
    await new Promise((r) => server.child.once('exit', r));
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
