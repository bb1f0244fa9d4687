'use strict';
// The server's conversions of 30 s 1080p files (H.264 in MPEG-TS: a
// remux; MPEG-4 Part 2 in AVI and HEVC in MP4: transcodes; FLAC music), on
// the processors this runs on (the target pins it to two): the time to the
// first bytes of the stream, to the first decodable video frame (the
// first fragment holding one), and to the whole file, and the busy time
// of the two processors meanwhile, against the same ffmpeg arguments run directly
// on the same file (the peer: what containment and the server add).
// Targets: the first frame within 1 s; a transcode faster than real time.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const { startServer } = require('../support/server');

const BUNDLE = process.env.TROVIA_BUNDLE;
const SECONDS = Number(process.env.BENCH_SECONDS || 30);
const now = () => Number(process.hrtime.bigint() / 1000n) / 1000; // ms

function makeFiles(dir) {
  const ff = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', ...args]);
  const src = ['-f', 'lavfi', '-i', `testsrc2=size=1920x1080:rate=30:duration=${SECONDS}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${SECONDS}`];
  const files = {
    'H.264 in MPEG-TS (remux)': path.join(dir, 'a.ts'),
    'MPEG-4 in AVI (transcode)': path.join(dir, 'b.avi'),
    'HEVC in MP4 (transcode)': path.join(dir, 'c.mp4'),
    'FLAC music (transcode)': path.join(dir, 'd.flac'),
  };
  ff(...src, '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', files['H.264 in MPEG-TS (remux)']);
  ff(...src, '-c:v', 'mpeg4', '-q:v', '4', '-c:a', 'libmp3lame', files['MPEG-4 in AVI (transcode)']);
  ff(...src, '-c:v', 'libx265', '-preset', 'ultrafast', '-tag:v', 'hvc1', '-c:a', 'aac', files['HEVC in MP4 (transcode)']);
  ff('-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${SECONDS}`, '-c:a', 'flac', files['FLAC music (transcode)']);
  return files;
}

// Busy time (ms) so far of the processors this runs on: what a
// conversion costs them, the server's part included.
function busyMs() {
  const mine = new Set(execFileSync('taskset', ['-pc', String(process.pid)], { encoding: 'utf8' }).trim().split(': ')[1]
    .split(',').flatMap((r) => { const [a, b] = r.split('-').map(Number); return Array.from({ length: (b ?? a) - a + 1 }, (_, i) => a + i); }));
  let ticks = 0;
  for (const line of fs.readFileSync('/proc/stat', 'utf8').split('\n')) {
    const m = /^cpu(\d+) (.*)$/.exec(line);
    if (!m || !mine.has(Number(m[1]))) continue;
    const f = m[2].trim().split(/\s+/).map(Number);
    ticks += f[0] + f[1] + f[2] + f[5] + f[6]; // user, nice, system, irq, softirq
  }
  return ticks * 10;
}

// Reads a stream to its end: { first, frame, whole } in ms from the start.
// The first frame is in the first MP4 fragment that holds media data
// ('mdat'); for music, the first Ogg page after the headers.
function readStream(stream, t0) {
  return new Promise((resolve, reject) => {
    const out = { first: NaN, frame: NaN, whole: NaN, bytes: 0 };
    let seen = Buffer.alloc(0);
    stream.on('data', (d) => {
      if (Number.isNaN(out.first)) out.first = now() - t0;
      out.bytes += d.length;
      if (Number.isNaN(out.frame)) {
        seen = Buffer.concat([seen, d]);
        const audioPages = (seen.toString('latin1').match(/OggS/g) || []).length;
        if (seen.includes('mdat') || audioPages >= 3) out.frame = now() - t0;
      }
    });
    stream.on('end', () => { out.whole = now() - t0; resolve(out); });
    stream.on('error', reject);
  });
}

async function viaServer(port, key, file) {
  const t0 = now();
  const busy0 = busyMs();
  const res = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: `/api/stream?path=${encodeURIComponent(file)}`,
      headers: { 'X-Trovia-Key': key } }, resolve).on('error', reject);
  });
  if (res.statusCode !== 200) throw new Error(`${file}: ${res.statusCode}`);
  const out = await readStream(res, t0);
  return { ...out, cpu: busyMs() - busy0 };
}

// The same conversion by ffmpeg run directly, its arguments taken from
// the server's own module.
async function direct(file, plan) {
  const { ffmpegArgsFor } = require(path.join(BUNDLE, 'Contents', 'Resources', 'app', 'lib', 'transcode.js'));
  const argv = ffmpegArgsFor('ffmpeg', plan, 0).argv;
  const fd = fs.openSync(file, 'r');
  const t0 = now();
  const busy0 = busyMs();
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit', fd] });
  const out = await readStream(child.stdout, t0);
  fs.closeSync(fd);
  return { ...out, cpu: busyMs() - busy0 };
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'trovia-bench-stream-'));
  try {
    const lib = path.join(work, 'lib');
    fs.mkdirSync(lib);
    const files = makeFiles(lib);
    const home = path.join(work, 'home');
    const { child, port, key } = await startServer(BUNDLE, home, { folders: [lib] });
    const plans = { 'H.264 in MPEG-TS (remux)': 'remux', 'MPEG-4 in AVI (transcode)': 'video', 'HEVC in MP4 (transcode)': 'video',
      'FLAC music (transcode)': 'audio' };
    console.log(`${SECONDS} s files, ${os.cpus().length} processors seen, pinned to: ${execFileSync('taskset', ['-pc', String(process.pid)], { encoding: 'utf8' }).trim().split(': ')[1]}`);
    console.log('file                          | server: first bytes  first frame  whole    cpu | direct: first frame  whole    cpu | frame ratio');
    for (const [label, file] of Object.entries(files)) {
      const s = await viaServer(port, key, file);
      const d = await direct(file, plans[label]);
      const f = (ms) => `${(ms / 1000).toFixed(2).padStart(6)} s`;
      console.log(`${label.padEnd(29)} | ${f(s.first)}  ${f(s.frame)}  ${f(s.whole)} ${f(s.cpu)} | ${f(d.frame)}  ${f(d.whole)} ${f(d.cpu)} | ${(s.frame / d.frame).toFixed(2)}`);
    }
    child.kill('SIGTERM');
    await new Promise((r) => child.on('exit', r));
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
