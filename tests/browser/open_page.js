'use strict';
// Shows the application's page file in a browser (chromium, or firefox-esr
// when TROVIA_BROWSER is "firefox"), as the desktop's opener
// would, follows it to the library and reports where it ended: the
// address, the status of the library listing fetched by the page, the
// cookies of that origin, and then visits two other local ports (the test
// records what they receive).
//
//   node open_page.js <file URL> <other port>
const Browser = process.env.TROVIA_BROWSER === 'firefox'
  ? require('./firefox').Firefox : require('./chromium').Chromium;

const [fileUrl, otherPort] = process.argv.slice(2);

(async () => {
  const browser = await Browser.launch();
  try {
    const page = await browser.newPage();
    await page.navigate(fileUrl);
    const href = await page.waitForUrl((h) => /^http:\/\/[^/]+\/face\/index\.html$/.test(h));
    const library = await page.evaluate("fetch('/api/library').then((r) => r.status)");
    const cookies = await page.cookies([new URL(href).origin]);
    for (const host of ['127.0.0.1', 'localhost']) {
      const url = `http://${host}:${otherPort}/`;
      await page.navigate(url);
      await page.waitForUrl(url);
    }
    process.stdout.write(JSON.stringify({ href, library, cookies }));
  } finally {
    await browser.close();
  }
})().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
