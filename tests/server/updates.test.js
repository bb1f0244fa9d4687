'use strict';
// Where a copy's updates come from, as the About page shows it: the feed the
// bundle names with its key, and an apt source list naming the same site.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const config = require(path.join(process.env.TROVIA_BUNDLE, 'Contents/Resources/app/lib/config.js'));

test('updates come from the feed, from apt as well, or from neither', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-apt-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const feed = 'https://downloads.example.org/trovia/dl/appcast-linux.xml';
  const withFeed = { SUFeedURL: feed, SUPublicEDKey: 'a2V5' };
  const cases = [
    { what: 'a copy built without a feed', info: {}, files: {}, want: { feed: null, apt: false } },
    { what: 'a feed without its key', info: { SUFeedURL: feed }, files: {}, want: { feed: null, apt: false } },
    { what: 'a feed, no apt source', info: withFeed, files: {}, want: { feed, apt: false } },
    {
      what: 'a one-line list of the same site',
      info: withFeed,
      files: { 'trovia.list': 'deb [signed-by=/usr/share/keyrings/trovia.gpg] https://downloads.example.org/trovia/ stable main\n' },
      want: { feed, apt: true },
    },
    {
      what: 'a deb822 source of the same site',
      info: withFeed,
      files: { 'trovia.sources': 'Types: deb\nURIs: https://downloads.example.org/trovia\nSuites: stable\n' },
      want: { feed, apt: true },
    },
    {
      what: 'a list of another site, and a file that is not a source list',
      info: withFeed,
      files: { 'other.list': 'deb https://elsewhere.example.org/ stable main\n', 'trovia.list.save': 'deb https://downloads.example.org/trovia/ stable main\n' },
      want: { feed, apt: false },
    },
  ];
  for (const c of cases) {
    const sources = fs.mkdtempSync(path.join(dir, 's-'));
    for (const [name, text] of Object.entries(c.files)) fs.writeFileSync(path.join(sources, name), text);
    assert.deepStrictEqual(config.updateSource(c.info, sources), c.want, c.what);
  }
});
