'use strict';
// A library as people have one: a folder of photos (with a sub-folder, a
// PDF and a name that is not UTF-8), a folder with many entries, and a
// library folder that has gone away.

const fs = require('node:fs');
const path = require('node:path');
const S = require('../server/support');

// Latin-1 bytes of "café.png": not UTF-8.
const LATIN1_NAME = Buffer.from('caf\xe9.png', 'latin1');
const MANY = 260;

function makeLibrary(t) {
  const root = S.tempDir(t, 'trovia-a11y-');
  const photos = path.join(root, 'Photos');
  fs.mkdirSync(path.join(photos, 'Holidays'), { recursive: true });
  fs.writeFileSync(path.join(photos, 'Holidays', 'beach.png'), S.makePng(64, 48, [20, 120, 220]));
  const colours = [[200, 60, 40], [30, 200, 60], [40, 80, 200], [220, 200, 40], [120, 40, 160]];
  colours.forEach((c, i) => fs.writeFileSync(path.join(photos, `photo ${i + 1}.png`), S.makePng(120, 80, c)));
  fs.writeFileSync(path.join(photos, 'report.pdf'), S.makePdf(2));
  fs.writeFileSync(Buffer.concat([Buffer.from(`${photos}/`), LATIN1_NAME]), S.makePng(40, 40));

  const many = path.join(root, 'Many');
  fs.mkdirSync(many);
  for (let i = 0; i < MANY; i += 1) fs.writeFileSync(path.join(many, `note ${String(i).padStart(3, '0')}.txt`), `${i}\n`);

  const gone = path.join(root, 'Gone');
  // Not in the library: added by the tests.
  const extra = path.join(root, 'Extra');
  fs.mkdirSync(extra);
  return { root, photos, many, gone, extra, folders: [photos, many, gone] };
}

// A folder of video and music made by ffmpeg (see makeMedia), with a
// second track after the first; `seconds` is the videos' length.
function makeMediaFolder(t, root, { seconds = 4, noise = false } = {}) {
  const media = path.join(root, 'Media');
  fs.mkdirSync(media, { recursive: true });
  const files = S.makeMedia(media, { seconds, noise, names: { ogg: 'song 1.ogg', mp3: 'song 2.mp3' } });
  return { media, ...files };
}

// Where the local status page is: the bundle's copy of the interface folder.
function statusPage(query = '') {
  return `file://${path.join(S.BUNDLE, 'Contents', 'Resources', 'gui', 'index.html')}${query ? `?${query}` : ''}`;
}

module.exports = { makeLibrary, makeMediaFolder, statusPage, LATIN1_NAME, MANY };
