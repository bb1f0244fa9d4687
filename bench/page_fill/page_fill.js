'use strict';
// The library page as a person sees it, in Debian's chromium, against the
// media server with its pool of agents and an empty thumbnail cache.
//
// First screen: a folder of 2,000 photos of 1600x1200 (BENCH_COUNT) is
// opened at 500x600 and at 1280x900; the time from the navigation to the
// first frame in which every tile in view shows its thumbnail (decoded,
// drawn), then the same after the grid is scrolled: a few screens flicked
// past, then a stop, timed from the stop.
//
// Fill: a folder of 240 photos (BENCH_FILL) filled by the server while the
// page shows it, against one agent making the same thumbnails alone; and
// the processor time the page's renderer took meanwhile, as a share of one
// core, with its busiest threads and the main thread's own split (script,
// layout, style).
//
// Each figure is the median of BENCH_RUNS runs, each with a fresh data
// folder and a fresh browser profile.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { startAgent, makeThumbnail } = require('../support/agent_client');
const { Chromium } = require('../../tests/browser/chromium');

const BUNDLE = process.env.TROVIA_BUNDLE;
const COUNT = Number(process.env.BENCH_COUNT || 2000);
const FILL = Number(process.env.BENCH_FILL || 240);
const RUNS = Number(process.env.BENCH_RUNS || 3);
const SERVER = path.join(BUNDLE, 'Contents', 'Executables', 'TroviaServer');
const AGENT = path.join(BUNDLE, 'Contents', 'Executables', 'TroviaAgent');
const RUN_JS = path.join(BUNDLE, 'Contents', 'Resources', 'app', 'run.js');
const SIZES = [[500, 600], [1280, 900]];
// BENCH_TRACE=1: a trace of the fill, the renderer's threads' events by
// their own time (what the profile of the page is made of).
const TRACE = Boolean(process.env.BENCH_TRACE);
// BENCH_TIMELINE=1: for each first screen, when the page asked for each of
// its resources and when each answer ended, to show where the wait goes.
const TIMELINE = Boolean(process.env.BENCH_TIMELINE);
const TICKS = 100; // clock ticks a second, as Linux counts them in /proc

const now = () => Number(process.hrtime.bigint() / 1000n) / 1000; // ms
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function makePhotos(dir, count) {
  fs.mkdirSync(dir, { recursive: true });
  const first = path.join(dir, 'IMG_0000.jpg');
  // A photo-sized JPEG with real detail, copied under many names.
  execFileSync('convert', ['-size', '1600x1200', 'plasma:fractal', '-quality', '90', first]);
  for (let i = 1; i < count; i += 1) fs.copyFileSync(first, path.join(dir, `IMG_${String(i).padStart(4, '0')}.jpg`));
}

function get(port, url, key) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: url, headers: { 'X-Trovia-Key': key } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    });
    req.on('error', reject);
    req.end();
  });
}

// A server of its own data folder (so an empty thumbnail cache) showing `lib`.
async function startServer(lib, home) {
  const dataDir = path.join(home, 'data', 'Trovia', 'Server');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({ folders: [lib], agents: 0 }));
  const child = spawn(SERVER, [RUN_JS], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data') }, stdio: 'ignore',
  });
  const exited = new Promise((r) => child.on('exit', r));
  const pidFile = `/var/tmp/Trovia/TroviaServer.${child.pid}`;
  while (!fs.existsSync(pidFile)) {
    if (child.exitCode !== null) throw new Error('the server ended at its start');
    await sleep(20);
  }
  const port = Number(/httpPort=(\d+)/.exec(fs.readFileSync(pidFile, 'utf8'))[1]);
  const key = fs.readFileSync(path.join(dataDir, 'private', 'access-key'), 'utf8').trim();
  return {
    port, key, pid: child.pid,
    async stop() { child.kill('SIGTERM'); await exited; },
  };
}

// Processor time (ms) of each thread of the processes whose command line
// matches `test`, under the process `root`: { 'pid/name': ms }.
function threadTimes(root, test) {
  const kids = new Map();
  for (const p of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(p));
    } catch { /* ended meanwhile */ }
  }
  const out = {};
  const visit = (pid) => {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (test(cmd)) {
        for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
          const stat = fs.readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8');
          const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).replace(/\d+$/, '');
          const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
          const ms = ((Number(f[11]) + Number(f[12])) * 1000) / TICKS;
          out[`${pid}/${name}`] = (out[`${pid}/${name}`] || 0) + ms;
        }
      }
    } catch { /* ended meanwhile */ }
    for (const k of kids.get(pid) || []) visit(k);
  };
  visit(root);
  return out;
}

const isRenderer = (cmd) => cmd.includes('--type=renderer') && !cmd.includes('--extension-process');

function diffTimes(after, before) {
  const out = {};
  for (const [k, v] of Object.entries(after)) out[k] = v - (before[k] || 0);
  return out;
}

// Processor time (ms) since `before` ({ browser, server } of threadTimes):
// the agents' (the server's children), the server's own, the browser's by
// kind of process, and the page renderer's by thread name.
function spentBy(browser, server, before) {
  const serverSpent = diffTimes(threadTimes(server.pid, () => true), before.server);
  const out = { agents: 0, server: 0, browser: {}, renderer: {} };
  for (const [k, v] of Object.entries(serverSpent)) {
    if (Number(k.slice(0, k.indexOf('/'))) === server.pid) out.server += v; else out.agents += v;
  }
  for (const [k, v] of Object.entries(diffTimes(threadTimes(browser.child.pid, () => true), before.browser))) {
    const pid = k.slice(0, k.indexOf('/'));
    const thread = k.slice(k.indexOf('/') + 1);
    let cmd = '';
    try { cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch { /* gone */ }
    const kind = (/--type=([a-z-]+)/.exec(cmd) || [null, 'browser'])[1];
    out.browser[kind] = (out.browser[kind] || 0) + v;
    if (isRenderer(cmd)) out.renderer[thread] = (out.renderer[thread] || 0) + v;
  }
  return out;
}

async function openPage(browser, server, width, height) {
  const page = await browser.newPage();
  await page.call('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
  // As the application does: the key goes with every request to the server.
  await page.call('Network.setExtraHTTPHeaders', { headers: { 'X-Trovia-Key': server.key } });
  await page.call('Performance.enable');
  return page;
}

// In the page: resolves with the time (ms since the page's start) of the
// first frame in which every tile in view shows a decoded thumbnail, and
// how many tiles were in view. The tiles are looked at when an image has
// loaded (and once at the start), not at every frame: a loop of animation
// frames would keep the renderer drawing and take the processor from the
// agents it measures.
const WAIT_SCREEN = `new Promise((resolve) => {
  let done = false;
  const check = () => {
    if (done) return;
    const tiles = [...document.querySelectorAll('#grid .tile')];
    const h = innerHeight;
    const seen = tiles.filter((t) => { const r = t.getBoundingClientRect(); return r.bottom > 0 && r.top < h && r.height > 0; });
    const ready = seen.length > 0 && seen.every((t) => { const i = t.querySelector('img'); return i && i.complete && i.naturalWidth > 0; });
    if (!ready) return;
    done = true;
    document.removeEventListener('load', check, true);
    requestAnimationFrame(() => resolve({ at: performance.now(), inView: seen.length }));
  };
  document.addEventListener('load', check, true);
  check();
})`;

// In the page: its navigation and resources as lines of "start-end name".
const TIMELINE_LINES = `(() => {
  const n = performance.getEntriesByType('navigation')[0];
  const lines = ['  page: answer ' + n.responseEnd.toFixed(0) + ' ms, DOMContentLoaded ' + n.domContentLoadedEventEnd.toFixed(0) + ' ms'];
  for (const e of performance.getEntriesByType('mark')) lines.push('  mark ' + e.startTime.toFixed(0).padStart(5) + ' ' + e.name);
  for (const e of performance.getEntriesByType('resource')) {
    const u = new URL(e.name);
    lines.push('  ' + e.startTime.toFixed(0).padStart(5) + '-' + e.responseEnd.toFixed(0).padStart(5) + ' ms ' + u.pathname.slice(0, 60) + decodeURIComponent(u.search).slice(-30));
  }
  return lines.join('\\n');
})()`;

// One run of the first screen at width x height: opens the folder, waits
// for the screen, then flicks the grid three screens down in steps and
// waits for the screen where it stopped.
async function firstScreen(lib, work, width, height, run) {
  const server = await startServer(lib, path.join(work, `home-screen-${width}-${run}`));
  const browser = await Chromium.launch();
  try {
    const page = await openPage(browser, server, width, height);
    const trace = TRACE && run === 0 ? startTrace(browser) : null;
    const before = { browser: threadTimes(browser.child.pid, () => true), server: threadTimes(server.pid, () => true) };
    await page.navigate(`http://127.0.0.1:${server.port}/face/index.html#path=${encodeURIComponent(lib)}`);
    let first;
    for (;;) {
      try { first = await page.evaluate(WAIT_SCREEN); break; } catch { await sleep(20); /* between documents */ }
    }
    const spent = spentBy(browser, server, before);
    if (TIMELINE && run === 0) console.log(await page.evaluate(TIMELINE_LINES));
    if (trace) printTrace(await trace.end());
    // A person's flick: a screen at a time, at a reading pace, passing over
    // tiles whose pictures were asked for and then stopping further down.
    for (let i = 0; i < 3; i += 1) {
      await page.evaluate(`window.scrollBy(0, ${height}); new Promise((r) => setTimeout(r, 150))`);
    }
    const scrolled = await page.evaluate(`(() => { window.scrollBy(0, ${height}); const t = performance.now();
      return ${WAIT_SCREEN}.then((s) => ({ after: s.at - t, inView: s.inView })); })()`);
    return { first: first.at, inView: first.inView, scrolled: scrolled.after, scrolledInView: scrolled.inView, spent };
  } finally {
    await browser.close();
    await server.stop();
  }
}

function startTrace(browser) {
  const events = [];
  browser.on('Tracing.dataCollected', (p) => events.push(...p.value));
  const done = new Promise((r) => browser.on('Tracing.tracingComplete', r));
  const started = browser.call('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink', 'cc', 'loading', 'v8'] },
  });
  return {
    async end() { await started; await browser.call('Tracing.end'); await done; return events; },
  };
}

// Own time (ms) of each event name on the renderer's threads, nested events
// taken out of the events that hold them.
function printTrace(events) {
  const renderers = new Set(events.filter((e) => e.name === 'process_name' && e.args.name === 'Renderer').map((e) => e.pid));
  const names = new Map(events.filter((e) => e.name === 'thread_name').map((e) => [`${e.pid}/${e.tid}`, e.args.name]));
  const own = new Map();
  const threads = new Map();
  for (const e of events) {
    if (!renderers.has(e.pid) || e.ph !== 'X' || !(e.dur >= 0)) continue;
    const k = `${e.pid}/${e.tid}`;
    if (!threads.has(k)) threads.set(k, []);
    threads.get(k).push(e);
  }
  for (const [k, list] of threads) {
    list.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
    const stack = [];
    const add = (e, ms) => { const key = `${names.get(k) || k}: ${e.name}`; own.set(key, (own.get(key) || 0) + ms); };
    for (const e of list) {
      while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop();
      if (stack.length) add(stack[stack.length - 1], -e.dur / 1000);
      add(e, e.dur / 1000);
      stack.push(e);
    }
  }
  const top = [...own].sort((a, b) => b[1] - a[1]).slice(0, 25);
  console.log('  trace, own time on the renderer threads:');
  for (const [n, ms] of top) console.log(`    ${ms.toFixed(0).padStart(6)} ms  ${n}`);
}

// One run of the fill: the page shows the folder until the server made all
// its thumbnails; wall time from the navigation, the renderer's processor
// time, and the main thread's own split.
async function fill(lib, work, run) {
  const server = await startServer(lib, path.join(work, `home-fill-${run}`));
  const browser = await Chromium.launch();
  try {
    const page = await openPage(browser, server, 1280, 900);
    const trace = TRACE ? startTrace(browser) : null;
    const before = { browser: threadTimes(browser.child.pid, () => true), server: threadTimes(server.pid, () => true) };
    const t0 = now();
    await page.navigate(`http://127.0.0.1:${server.port}/face/index.html#path=${encodeURIComponent(lib)}`);
    let started = false;
    let runMs = 0;
    for (;;) {
      const p = JSON.parse(await get(server.port, '/api/progress', server.key));
      if (p.running) started = true;
      if (started && !p.running) { runMs = p.elapsedMs; break; }
      await sleep(100);
    }
    const wall = now() - t0;
    if (trace) printTrace(await trace.end());
    const spent = spentBy(browser, server, before);
    const metrics = Object.fromEntries((await page.call('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const main = {};
    for (const n of ['TaskDuration', 'ScriptDuration', 'LayoutDuration', 'RecalcStyleDuration']) main[n] = metrics[n] * 1000;
    const sum = (o) => Object.values(o).reduce((a, b) => a + b, 0);
    return {
      wall, runMs, renderer: sum(spent.renderer), browser: sum(spent.browser), threads: spent.renderer, main,
      kinds: spent.browser, serverOwn: spent.server, agents: spent.agents,
      requests: await page.evaluate("performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/thumb')).length"),
    };
  } finally {
    await browser.close();
    await server.stop();
  }
}

// The same thumbnails made by one agent alone, one file after another.
async function agentAlone(lib, out) {
  fs.mkdirSync(out, { recursive: true });
  const { ask, close } = await startAgent(AGENT);
  const files = fs.readdirSync(lib).sort();
  const t0 = now();
  for (let i = 0; i < files.length; i += 1) {
    const fpath = path.join(lib, files[i]);
    await makeThumbnail(ask, fpath, path.join(out, `${i}.jpg`));
  }
  const t = now() - t0;
  await close();
  return t;
}

async function main() {
  if (!BUNDLE) throw new Error('TROVIA_BUNDLE names the built bundle');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-page-bench-'));
  const f = (ms) => `${ms.toFixed(0)} ms`;
  try {
    const only = process.env.BENCH_ONLY || '';
    console.log(`${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}, median of ${RUNS} runs`);
    if (only !== 'fill') {
      const big = path.join(work, 'big');
      makePhotos(big, COUNT);
      for (const [w, h] of SIZES) {
        const runs = [];
        for (let r = 0; r < RUNS; r += 1) runs.push(await firstScreen(big, work, w, h, r));
        const first = median(runs.map((x) => x.first));
        const scrolled = median(runs.map((x) => x.scrolled));
        console.log(`first screen of ${COUNT} photos 1600x1200 at ${w}x${h} (${runs[0].inView} tiles): ${f(first)} ` +
          `(runs ${runs.map((x) => f(x.first)).join(', ')}); after a scroll (${runs[0].scrolledInView} tiles): ` +
          `${f(scrolled)} (runs ${runs.map((x) => f(x.scrolled)).join(', ')}); target 600 ms, ratios ` +
          `${(first / 600).toFixed(2)} and ${(scrolled / 600).toFixed(2)}`);
        const mid = runs.find((x) => x.first === first).spent;
        console.log(`  processor time to the first screen: agents ${f(mid.agents)}, server ${f(mid.server)}, browser ` +
          `${Object.entries(mid.browser).filter(([, v]) => v > 0).map(([n, v]) => `${n} ${f(v)}`).join(', ')}; ` +
          `renderer threads: ${Object.entries(mid.renderer).filter(([, v]) => v > 0).sort((x, y) => y[1] - x[1]).map(([n, v]) => `${n} ${f(v)}`).join(', ')}`);
      }
    }
    if (only !== 'screen') {
      const small = path.join(work, 'fill');
      makePhotos(small, FILL);
      const alone = [];
      const runs = [];
      for (let r = 0; r < RUNS; r += 1) {
        alone.push(await agentAlone(small, path.join(work, `agent-out-${r}`)));
        runs.push(await fill(small, work, r));
      }
      const a = median(alone);
      const wall = median(runs.map((x) => x.wall));
      const share = (x) => x.renderer / x.wall;
      const mid = runs.find((x) => x.wall === wall);
      console.log(`fill of ${FILL} photos with the page showing: ${f(wall)}, one agent alone ${f(a)}, ` +
        `ratio ${(wall / a).toFixed(2)} (target 0.60)`);
      const shares = runs.map(share);
      console.log(`renderer during the fill: ${(median(shares) * 100).toFixed(1)}% of a core ` +
        `(runs ${shares.map((s) => `${(s * 100).toFixed(1)}%`).join(', ')}); the whole browser ` +
        `${((median(runs.map((x) => x.browser / x.wall))) * 100).toFixed(1)}%; ${mid.requests} thumbnail requests`);
      const top = Object.entries(mid.threads).sort((x, y) => y[1] - x[1]).slice(0, 6);
      console.log(`  renderer threads: ${top.map(([n, v]) => `${n} ${f(v)}`).join(', ')}`);
      console.log(`  browser processes: ${Object.entries(mid.kinds).map(([n, v]) => `${n} ${f(v)}`).join(', ')}`);
      console.log(`  processor time of the fill: agents ${f(mid.agents)}, server ${f(mid.serverOwn)}, browser ${f(mid.browser)} ` +
        `(one agent alone: ${f(a)} of wall time)`);
      console.log(`  the server's run: ${f(mid.runMs)}, begun ${f(mid.wall - mid.runMs)} after the navigation ` +
        `(its end is seen by a poll every 100 ms)`);
      console.log(`  main thread: ${Object.entries(mid.main).map(([n, v]) => `${n.replace('Duration', '')} ${f(v)}`).join(', ')}`);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
