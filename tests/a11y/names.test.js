'use strict';
// Names and facts that hold direction or invisible control characters, in
// the real browser: "IMG_0001<U+202E>gpj.sh" must never show as
// "IMG_0001hs.jpg". In the library, the viewer and the media info page,
// labels and the places that promise the exact name (tooltips, Name and
// Path) show each such character as its visible escape, and none is left
// to act on the text anywhere in the page. The library is reached as a
// plain browser reaches it, through the form post of Open in Browser.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const S = require('../server/support');
const B = require('./browser');

const RLO = '\u202E';
const NAME = `IMG_0001${RLO}gpj.sh`;
const SHOWN = 'IMG_0001\\u202Egpj.sh';
const CONTROLS = /[\u061C\u200B-\u200F\u202A-\u202E\u2060-\u2064\u2066-\u2069\uFEFF]/;

// A one-page PDF whose Author is `author` (as UTF-16 text).
function pdfBy(author) {
  const utf16 = Buffer.from(`\ufeff${author}`, 'utf16le').swap16().toString('hex').toUpperCase();
  const objs = ['<< /Type /Catalog /Pages 2 0 R >>', '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] >>', `<< /Author <${utf16}> >>`];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objs.forEach((o, i) => { offsets.push(out.length); out += `${i + 1} 0 obj\n${o}\nendobj\n`; });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R /Info 4 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

// What the page shows of `selector`: its text, its tooltip, whether the
// "g" of "gpj.sh" is drawn left of its "h" (as in the name's own order;
// a name turned round by U+202E draws the "h" first), and whether any
// control character is left in the page's text, attributes or title.
function shown(page, selector) {
  return page.evaluate((sel, controls) => {
    const node = document.querySelector(sel);
    // The text that holds the name's end (a long name is laid out in two parts).
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    let text = walker.nextNode();
    while (text && !text.data.includes('gpj.sh')) text = walker.nextNode();
    text = text || node.firstChild;
    const at = text.data.indexOf('gpj.sh');
    const range = document.createRange();
    const left = (i) => { range.setStart(text, i); range.setEnd(text, i + 1); return range.getBoundingClientRect().left; };
    return {
      text: node.textContent,
      title: node.getAttribute('title'),
      inOrder: at >= 0 && left(at) < left(at + 5),
      raw: new RegExp(controls).test(document.title + document.documentElement.outerHTML),
    };
  }, selector, CONTROLS.source);
}

test('a name that turns its text round shows as it is, in the library, the viewer and the media info', async (t) => {
  const lib = S.tempDir(t, 'trovia-a11y-');
  fs.writeFileSync(path.join(lib, NAME), S.makePng(40, 30));
  fs.writeFileSync(path.join(lib, 'by.pdf'), pdfBy(`Mallory${RLO}fdp.exe`));
  const server = await S.startServer(t, { settings: { folders: [lib] } });
  const browser = await B.launchBrowser(t);

  // Into the library as a plain browser comes, under the pages' policy:
  // the application's page file posts a one-time token to the server.
  const link = (await S.request(server.port, '/api/browser-link', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: {},
  })).json;
  const opener = path.join(S.tempDir(t), 'open.html');
  fs.writeFileSync(opener, `<!doctype html><meta charset="utf-8"><form method="post" action="${link.action}">` +
    `<input type="hidden" name="once" value="${link.token}"></form><script>document.forms[0].submit();</script>`);
  const library = await B.openPage(browser, null, `file://${opener}`);
  // A picture by its content, whatever its name ends with.
  await library.waitForSelector('#grid .tile.image');
  assert.strictEqual(library.url(), new URL('/face/index.html', link.action).href);
  const label = await shown(library, '#grid .tile.image .name');
  assert.deepStrictEqual(label, { text: SHOWN, title: null, inOrder: true, raw: false });
  assert.strictEqual(await library.$eval('#grid .tile.image', (n) => n.title), SHOWN, 'the tooltip');
  await library.click('#grid .tile.image');
  await library.waitForSelector('#viewer:not(.hidden)');
  assert.deepStrictEqual(await shown(library, '#viewer-name'), { text: SHOWN, title: SHOWN, inOrder: true, raw: false });

  const info = await B.openPage(browser, server, `/face/minfo.html?path=${encodeURIComponent(path.join(lib, NAME))}`);
  await info.waitForFunction(() => document.querySelector('#facts tr'));
  assert.deepStrictEqual(await shown(info, '#title'), { text: SHOWN, title: null, inOrder: true, raw: false });
  const facts = await info.$$eval('#facts tr', (rows) => Object.fromEntries(rows.map((r) => [r.cells[0].textContent, r.cells[1].textContent])));
  assert.strictEqual(facts.Name, 'IMG_0001\\u202Egpj');
  assert.strictEqual(facts.Path, path.join(lib, SHOWN));
  assert.strictEqual(await info.title(), `${SHOWN} \u2013 Info`);

  const pdf = await B.openPage(browser, server, `/face/minfo.html?path=${encodeURIComponent(path.join(lib, 'by.pdf'))}`);
  await pdf.waitForFunction(() => [...document.querySelectorAll('#facts th')].some((th) => th.textContent === 'Author'));
  const author = await pdf.$$eval('#facts tr', (rows) => rows.find((r) => r.cells[0].textContent === 'Author').cells[1].textContent);
  assert.strictEqual(author, 'Mallory\\u202Efdp.exe');
  assert.strictEqual((await shown(pdf, '#title')).raw, false);
});
