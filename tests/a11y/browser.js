'use strict';
// The system's Chromium, driven through the DevTools protocol, looking at
// pages of a real server (started by the server tests' support module) the
// way the application shows them: with the server's key on every request.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const CHROMIUM = process.env.TROVIA_CHROMIUM || '/usr/bin/chromium';
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// One browser for a test file, with a profile of its own that goes with it.
async function launchBrowser(t) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-chromium-'));
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
  // Chromium's own sandbox needs an unprivileged account.
  if (process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM, headless: false, pipe: true, args,
    defaultViewport: { width: 1024, height: 768 }, protocolTimeout: 120000,
  });
  t.after(async () => {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  });
  return browser;
}

// A tab on one page of `server`: the key goes with every request, as the
// application's request interceptor sends it. `scheme` is the colour scheme
// the page is told the desktop uses; `app` gives the page a stand-in for the
// application's script bridge, so that its application-only parts show
// (an object gives what its commands answer).
async function openPage(browser, server, url, { scheme = 'light', app = false, zoom = 1 } = {}) {
  const page = await browser.newPage();
  if (server) await page.setExtraHTTPHeaders({ 'X-Trovia-Key': server.key });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
  if (zoom !== 1) await page.setViewport({ width: Math.round(1024 / zoom), height: Math.round(768 / zoom), deviceScaleFactor: zoom });
  if (app) {
    // `app` may name what some commands answer ({ chooseFolder: '/x' }).
    const answers = { getUpdateInterval: 86400, ...(typeof app === 'object' ? app : {}) };
    await page.evaluateOnNewDocument((given) => {
      window.trovia = (name) => {
        (window.troviaCalls = window.troviaCalls || []).push(name);
        return given[name];
      };
    }, answers);
  }
  const address = /^[a-z]+:/.test(url) ? url : `http://127.0.0.1:${server.port}${url}`;
  await page.goto(address, { waitUntil: 'load' });
  return page;
}

// Waits until the page has nothing more in flight: its main region is no
// longer marked busy.
async function settled(page) {
  await page.waitForFunction(() => {
    const main = document.querySelector('main');
    return main && main.getAttribute('aria-busy') !== 'true';
  }, { timeout: 60000 });
}

// The audit's violations of impact serious or critical on the page as it is.
async function auditPage(page) {
  // Evaluated through the protocol: the pages' content policy allows no
  // inline script, and the audit needs none.
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
  const result = await page.evaluate(async () => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

// One line per element: page, rule, element and what is wrong.
function describe(label, violations) {
  const lines = [];
  for (const v of violations) {
    for (const node of v.nodes) {
      const why = (node.failureSummary || '').replace(/\s+/g, ' ').trim();
      lines.push(`${label}: rule ${v.id} (${v.impact}) at ${node.target.join(' ')}: ${v.help}. ${why}`);
    }
  }
  return lines.join('\n');
}

module.exports = { launchBrowser, openPage, settled, auditPage, describe };
