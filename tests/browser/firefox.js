'use strict';
// Drives Debian's firefox-esr, headless, through puppeteer-core over
// WebDriver BiDi, behind the same small interface as ./chromium.js:
//
//   const browser = await Firefox.launch();
//   const page = await browser.newPage();
//   await page.navigate(url); await page.evaluate('document.title');
//   await browser.close();
//
// puppeteer-core comes from the accessibility tests' packages (NODE_PATH);
// it downloads no browser.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const { waitForUrl } = require('./chromium');

const FIREFOX = process.env.TROVIA_FIREFOX || '/usr/bin/firefox-esr';

class Firefox {
  static async launch() {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-firefox-'));
    const browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: FIREFOX,
      headless: true,
      userDataDir: profile,
      // Kept off the test's session bus, as chromium is.
      env: { ...process.env, NO_AT_BRIDGE: '1', DBUS_SESSION_BUS_ADDRESS: 'disabled:' },
    });
    return new Firefox(browser, profile);
  }

  constructor(browser, profile) {
    this.browser = browser;
    this.profile = profile;
  }

  async newPage() { return new Page(await this.browser.newPage()); }

  async close() {
    try { await this.browser.close(); } catch { /* already gone */ }
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

class Page {
  constructor(page) { this.page = page; }

  // Starts loading `url` and returns, as chromium's Page.navigate does.
  async navigate(url) {
    this.page.goto(url, { waitUntil: 'load' }).catch(() => { /* followed by waitForUrl */ });
  }

  async evaluate(expression) { return this.page.evaluate(expression); }

  waitForUrl(test, timeoutMs) { return waitForUrl(this, test, timeoutMs); }

  // The cookies of `urls`, in the fields chromium's DevTools use.
  async cookies(urls) {
    const all = await this.page.cookies(...(urls || []));
    return all.map((c) => ({ ...c, session: c.session ?? c.expires === -1 }));
  }
}

module.exports = { Firefox };
