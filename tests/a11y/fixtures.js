'use strict';
// A library as people have one: a folder of photos (with a sub-folder, a
// PDF and a name that is not UTF-8), a folder with many entries, and a
// library folder that has gone away.

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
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

// A library as the views see it: photos whose EXIF dates fall in two
// months of one year and one of the year before (and a picture without
// EXIF, dated by its file), tagged songs of two artists (one album with
// its cover, tracks 2 and 1 named out of their order), and a document.
// Two names match "harbour": a photo by its name, a song by its title.
// The folders go into `root` (a folder of their own by default).
const TAKEN = { 'harbour.jpg': '2024:07:14 18:30:00', 'market.jpg': '2024:07:02 09:15:00', 'snow.jpg': '2023:12:24 12:00:00' };
const SONGS = [
  // [file, title, artist, album, track]
  ['a first.mp3', 'Harbour Lights', 'Nightjar', 'Low Tide', '2'],
  ['b second.mp3', 'Undertow', 'Nightjar', 'Low Tide', '1'],
  ['c third.ogg', 'Paper Boat', 'Ada Lark', 'Folded', '1'],
];
function makeViewsLibrary(t, root = S.tempDir(t, 'trovia-views-')) {
  const photos = path.join(root, 'Photos');
  const music = path.join(root, 'Music');
  fs.mkdirSync(photos);
  fs.mkdirSync(music);
  for (const [name, taken] of Object.entries(TAKEN)) S.makeExifJpeg(path.join(photos, name), { taken, size: '160x120' });
  const old = path.join(photos, 'old scan.png');
  fs.writeFileSync(old, S.makePng(80, 60, [90, 140, 60]));
  fs.utimesSync(old, new Date('2022-03-05T12:00:00'), new Date('2022-03-05T12:00:00'));
  fs.writeFileSync(path.join(photos, 'trip notes.txt'), 'Harbour at six.\n'.repeat(40));
  const ff = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', ...args]);
  const cover = path.join(root, 'cover.png');
  ff('-f', 'lavfi', '-i', 'color=c=#2060e0:size=96x96', '-frames:v', '1', cover);
  SONGS.forEach(([file, title, artist, album, track], i) => {
    const tags = ['-metadata', `title=${title}`, '-metadata', `artist=${artist}`, '-metadata', `album=${album}`, '-metadata', `track=${track}`];
    const tone = ['-f', 'lavfi', '-i', `sine=frequency=${330 + 110 * i}:sample_rate=44100:duration=3`];
    if (file.endsWith('.mp3')) {
      ff(...tone, '-i', cover, '-map', '0:a', '-map', '1:v', '-c:a', 'libmp3lame', '-b:a', '96k', '-c:v', 'mjpeg',
        '-id3v2_version', '3', '-disposition:v', 'attached_pic', ...tags, path.join(music, file));
    } else {
      ff(...tone, '-c:a', 'libopus', ...tags, path.join(music, file));
    }
  });
  fs.rmSync(cover);
  return { root, photos, music, folders: [photos, music] };
}

// Where the local status page is: the bundle's copy of the interface folder.
function statusPage(query = '') {
  return `file://${path.join(S.BUNDLE, 'Contents', 'Resources', 'gui', 'index.html')}${query ? `?${query}` : ''}`;
}

module.exports = { makeLibrary, makeMediaFolder, makeViewsLibrary, statusPage, LATIN1_NAME, MANY, TAKEN, SONGS };
