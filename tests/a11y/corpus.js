'use strict';
// One short file of every kind of video and music people have, made by
// Debian's encoders, for the tests that play them all.

const { execFileSync } = require('node:child_process');
const path = require('node:path');

const SECONDS = 3;
const picture = (size = '320x240', rate = 25) => ['-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=${rate}:duration=${SECONDS}`];
const sound = (rate = 48000) => ['-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=${rate}:duration=${SECONDS}`];
const h264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'];

// Name, then ffmpeg's arguments before the output file.
const VIDEOS = [
  ['H.264 AAC.mp4', [...picture(), ...sound(), ...h264, '-c:a', 'aac']],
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

// Makes every file of the corpus in `dir`.
function makeCorpus(dir) {
  for (const [name, args] of [...VIDEOS, ...SONGS]) {
    execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', ...args, path.join(dir, name)]);
  }
}

module.exports = { VIDEOS, SONGS, makeCorpus };
