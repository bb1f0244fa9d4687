'use strict';
// One short file of every kind of video and music people have, made by
// Debian's encoders, and a camera raw photo, for the tests that show and
// play them all.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const SECONDS = 3;
const picture = (size = '320x240', rate = 25) => ['-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=${rate}:duration=${SECONDS}`];
const sound = (rate = 48000) => ['-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=${rate}:duration=${SECONDS}`];
const h264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'];

// Name, then ffmpeg's arguments before the output file.
const VIDEOS = [
  ['H.264 AAC.mp4', [...picture(), ...sound(), ...h264, '-c:a', 'aac']],
  // Black for its first half: its thumbnail is a frame from the second.
  ['Fade in.mp4', ['-f', 'lavfi', '-i', `color=c=black:s=320x240:r=25:d=${SECONDS / 2}`, ...picture(), ...sound(),
    '-filter_complex', '[0:v][1:v]concat=n=2:v=1:a=0[v]', '-map', '[v]', '-map', '2:a', ...h264, '-c:a', 'aac', '-t', `${SECONDS}`]],
  ['VP9 Opus.webm', [...picture(), ...sound(), '-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-cpu-used', '8', '-c:a', 'libopus']],
  ['HEVC.mkv', [...picture(), ...sound(), '-c:v', 'libx265', '-preset', 'ultrafast', '-c:a', 'aac']],
  ['HEVC phone.mp4', [...picture(), ...sound(), '-c:v', 'libx265', '-preset', 'ultrafast', '-tag:v', 'hvc1', '-c:a', 'aac']],
  ['QuickTime.mov', [...picture(), ...sound(), ...h264, '-c:a', 'aac']],
  ['ProRes.mov', [...picture(), ...sound(), '-c:v', 'prores_ks', '-profile:v', '0', '-c:a', 'pcm_s16le']],
  ['broadcast.ts', [...picture(), ...sound(), ...h264, '-c:a', 'aac']],
  ['AVCHD.m2ts', [...picture(), ...sound(), ...h264, '-c:a', 'ac3', '-f', 'mpegts', '-mpegts_m2ts_mode', '1']],
  ['DVD.vob', [...picture('720x576'), ...sound(), '-c:v', 'mpeg2video', '-c:a', 'mp2', '-f', 'vob']],
  ['MPEG-1.mpg', [...picture(), ...sound(44100), '-c:v', 'mpeg1video', '-c:a', 'mp2']],
  ['Flash.flv', [...picture(), ...sound(44100), '-c:v', 'flv1', '-c:a', 'libmp3lame']],
  ['Windows.wmv', [...picture(), ...sound(44100), '-c:v', 'wmv2', '-c:a', 'wmav2']],
  ['camera.avi', [...picture(), ...sound(44100), '-c:v', 'mpeg4', '-c:a', 'libmp3lame']],
  ['Theora.ogv', [...picture(), ...sound(), '-c:v', 'libtheora', '-c:a', 'libvorbis']],
  ['phone.3gp', [...picture('176x144', 15), ...sound(8000), '-c:v', 'h263', '-c:a', 'aac', '-ac', '1']],
  ['AV1.mkv', [...picture(), ...sound(), '-c:v', 'libsvtav1', '-preset', '12', '-c:a', 'libopus']],
];
const SONGS = [
  ['song.mp3', [...sound(), '-c:a', 'libmp3lame']],
  ['song.flac', [...sound(), '-c:a', 'flac']],
  ['song.ogg', [...sound(), '-c:a', 'libvorbis']],
  ['song.opus', [...sound(), '-c:a', 'libopus']],
  ['song.wav', [...sound(), '-c:a', 'pcm_s16le']],
  ['song.aiff', [...sound(), '-c:a', 'pcm_s16be']],
  ['song.au', [...sound(), '-c:a', 'pcm_s16be']],
  ['song.wma', [...sound(44100), '-c:a', 'wmav2']],
  ['song.ac3', [...sound(), '-c:a', 'ac3']],
  ['song AAC.m4a', [...sound(), '-c:a', 'aac']],
  ['song ALAC.m4a', [...sound(), '-c:a', 'alac']],
  ['song.mka', [...sound(), '-c:a', 'libvorbis']],
];

// A camera raw photo: a DNG whose first image is the raw picture itself
// (a Bayer mosaic, red and green / green and blue, 16 bits a sample),
// bright on its left half and dark on its right, `orientation` as EXIF
// counts it, of a camera that sees linear sRGB; with `preview` ({ jpeg,
// width, height }), the camera's preview beside it.
function makeRawDng(file, w, h, orientation = 1, preview = null) {
  const data = Buffer.alloc(w * h * 2);
  for (let y = 0; y < h; y += 1) for (let x = 0; x < w; x += 1) data.writeUInt16LE(x < w / 2 ? 50000 : 3000, (y * w + x) * 2);
  const u16 = (...v) => { const b = Buffer.alloc(v.length * 2); v.forEach((x, i) => b.writeUInt16LE(x, i * 2)); return b; };
  const u32 = (...v) => { const b = Buffer.alloc(v.length * 4); v.forEach((x, i) => b.writeUInt32LE(x >>> 0, i * 4)); return b; };
  const rationals = (...v) => Buffer.concat(v.map((x) => { const b = Buffer.alloc(8); b.writeInt32LE(Math.round(x * 10000), 0); b.writeInt32LE(10000, 4); return b; }));
  const model = Buffer.from('Trovia Test Camera\0', 'latin1');
  // Tag, type, count, values.
  const entries = [
    [254, 4, 1, u32(0)], [256, 4, 1, u32(w)], [257, 4, 1, u32(h)], [258, 3, 1, u16(16)], [259, 3, 1, u16(1)],
    [262, 3, 1, u16(32803)], [271, 2, model.length, model], [273, 4, 1, null], [274, 3, 1, u16(orientation)],
    [277, 3, 1, u16(1)], [278, 4, 1, u32(h)], [279, 4, 1, u32(data.length)], [284, 3, 1, u16(1)],
    ...(preview ? [[330, 4, 1, null]] : []), [33421, 3, 2, u16(2, 2)], [33422, 1, 4, Buffer.from([0, 1, 1, 2])], [50706, 1, 4, Buffer.from([1, 4, 0, 0])],
    [50708, 2, model.length, model], [50717, 3, 1, u16(65535)],
    [50721, 10, 9, rationals(3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570)],
    [50728, 5, 3, rationals(1, 1, 1)], [50778, 3, 1, u16(21)],
  ];
  const dirSize = 2 + entries.length * 12 + 4;
  let next = 8 + dirSize;
  const values = [];
  const fields = entries.map(([, , , v]) => {
    if (!v || v.length <= 4) return null;
    const at = next;
    const padded = v.length % 2 ? Buffer.concat([v, Buffer.alloc(1)]) : v;
    values.push(padded);
    next += padded.length;
    return at;
  });
  const dataAt = next;
  const subAt = dataAt + data.length;
  const dir = [u16(entries.length)];
  entries.forEach(([tag, type, count, v], i) => {
    const field = Buffer.alloc(4);
    if (tag === 273) u32(dataAt).copy(field);
    else if (tag === 330) u32(subAt).copy(field);
    else if (fields[i] !== null) u32(fields[i]).copy(field);
    else v.copy(field);
    dir.push(u16(tag, type), u32(count), field);
  });
  dir.push(u32(0));
  const sub = [];
  if (preview) {
    // New subfile type 1 (a reduced picture), JPEG, YCbCr, 3 samples.
    const fields = [[254, 4, 1, u32(1)], [256, 4, 1, u32(preview.width)], [257, 4, 1, u32(preview.height)],
      [258, 3, 1, u16(8, 0)], [259, 3, 1, u16(7, 0)], [262, 3, 1, u16(6, 0)], [273, 4, 1, u32(subAt + 2 + 9 * 12 + 4)],
      [277, 3, 1, u16(3, 0)], [279, 4, 1, u32(preview.jpeg.length)]];
    sub.push(u16(fields.length), ...fields.flatMap(([tag, type, count, v]) => [u16(tag, type), u32(count), v]), u32(0), preview.jpeg);
  }
  fs.writeFileSync(file, Buffer.concat([Buffer.from('II*\0', 'latin1'), u32(8), ...dir, ...values, data, ...sub]));
}

const PHOTOS = ['camera raw.dng'];

// Makes every video and song of the corpus in `dir`.
function makeCorpus(dir) {
  for (const [name, args] of [...VIDEOS, ...SONGS]) {
    execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', ...args, path.join(dir, name)]);
  }
}

// Makes the photos of the corpus in `dir`.
function makePhotos(dir) {
  makeRawDng(path.join(dir, PHOTOS[0]), 600, 400);
}

module.exports = { VIDEOS, SONGS, PHOTOS, makeCorpus, makePhotos, makeRawDng };
