'use strict';
// Runs the real server from the built bundle and talks to it.

const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

const BUNDLE = process.env.TROVIA_BUNDLE;
assert.ok(BUNDLE, 'TROVIA_BUNDLE must name the built bundle');
const SERVER = path.join(BUNDLE, 'Contents', 'Executables', 'TroviaServer');
const RUN_JS = path.join(BUNDLE, 'Contents', 'Resources', 'app', 'run.js');
const AGENT = path.join(BUNDLE, 'Contents', 'Executables', 'TroviaAgent');
const PID_DIR = '/var/tmp/Trovia';

// The servers a test started, each with what ends it and waits for its
// end. The test's folders are removed only once these have ended: a server
// still writing into a folder would keep it from being removed whole.
const serversOf = new WeakMap();

async function endServers(t) {
  const ends = serversOf.get(t) || [];
  await Promise.all(ends.map((end) => end()));
}

// The disks a test mounted (tinyDisk), ended before its folders are removed.
const disksOf = new WeakMap();

function tempDir(t, prefix = 'trovia-server-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(async () => {
    await endServers(t);
    for (const disk of disksOf.get(t) || []) disk.unmount();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return dir;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits for an event; the limit only ends a wait that would never finish.
async function waitFor(what, test, timeoutMs = 120000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`Timed out waiting for ${what}`);
    await sleep(25);
  }
}

function readIni(file) {
  const out = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const i = line.indexOf('=');
    if (i > 0) out[line.slice(0, i)] = line.slice(i + 1);
  }
  return out;
}

// Starts the server with its own data folder; `settings` are written first
// (library folders and so on). Resolves once its pid file is there.
// `wrap`: a command that runs the server in its place by exec (so that the
// pid is the server's), as prlimit does.
async function startServer(t, { settings = { folders: [] }, env = {}, expectFail = false, home, onSpawn, wrap = [] } = {}) {
  home = home || tempDir(t, 'trovia-home-');
  const dataDir = path.join(home, 'data', 'Trovia', 'Server');
  if (settings) {
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(settings));
  }
  const argv = [...wrap, SERVER, '-max-old-space-size=64', RUN_JS];
  const child = spawn(argv[0], argv.slice(1), {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  if (onSpawn) onSpawn(child);
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const server = {
    child, home, dataDir, exited,
    get stderr() { return stderr; },
    pidFile: path.join(PID_DIR, `TroviaServer.${child.pid}`),
    privatePidFile: path.join(dataDir, 'private', `TroviaServer.${child.pid}`),
    logFile: path.join(dataDir, 'TroviaServer.log'),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
  const end = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await exited;
    fs.rmSync(server.pidFile, { force: true });
  };
  if (!serversOf.has(t)) serversOf.set(t, []);
  serversOf.get(t).push(end);
  t.after(end);
  if (expectFail) return server;
  let done = false;
  exited.then(() => { done = true; });
  // The private pid file is written last: once it is there, both are (the
  // shared one unless another account took its name).
  await waitFor('the pid file', () => {
    if (done) throw new Error(`Server ended early: ${stderr}`);
    return fs.existsSync(server.privatePidFile);
  });
  server.privateIni = readIni(server.privatePidFile);
  server.ini = readIni(server.pidFile);
  server.port = Number(server.privateIni.httpPort);
  server.keyFile = path.join(dataDir, 'private', 'access-key');
  server.key = fs.readFileSync(server.keyFile, 'utf8').trim();
  keys.set(server.port, server.key);
  t.after(() => keys.delete(server.port));
  return server;
}

// The secret of each running test server, by port: requests carry it as
// the application does, unless a test asks for `auth: false`.
const keys = new Map();

// One HTTP request with the path sent as given (no normalisation).
// `address`: the loopback address to connect to, 127.0.0.1 or ::1.
function request(port, rawPath, { method = 'GET', headers = {}, body, auth = true, address = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const key = auth && keys.has(port) ? { 'X-Trovia-Key': keys.get(port) } : {};
    const req = http.request({
      host: address, port, method, path: rawPath,
      headers: { Host: `${address.includes(':') ? `[${address}]` : address}:${port}`, ...key, ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const data = Buffer.concat(chunks);
        let json;
        try { json = JSON.parse(data.toString('utf8')); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, body: data, json });
      });
    });
    req.on('error', reject);
    req.setTimeout(120000, () => req.destroy(new Error(`Request ${rawPath} timed out`)));
    if (body !== undefined) req.write(typeof body === 'string' ? body : JSON.stringify(body));
    req.end();
  });
}

const q = (p) => encodeURIComponent(p);

// A page of a folder's listing once the facts of its files are in: a
// listing answers at once, with `pending` on the files whose content is
// still being read, and the next listing has what was read meanwhile.
async function listFolder(port, dir, query = '') {
  let res;
  await waitFor(`the facts of ${dir}`, async () => {
    res = await request(port, `/api/list?path=${q(dir)}${query}`);
    return res.status !== 200 || !res.json.entries.some((e) => e.pending);
  });
  return res;
}

// Listens to the server's events (/api/events) as a page does: `next(test)`
// waits for an event ({ event, data }) that passes `test`, among those that
// came since the last one taken; `close()` ends the connection.
function openEvents(t, port) {
  return new Promise((resolve, reject) => {
    const got = [];
    let waiter = null;
    const req = http.request({
      host: '127.0.0.1', port, path: '/api/events',
      headers: { Host: `127.0.0.1:${port}`, 'X-Trovia-Key': keys.get(port) },
    }, (res) => {
      if (res.statusCode !== 200) { res.resume(); reject(new Error(`events: ${res.statusCode}`)); return; }
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => {
        text += d;
        let at;
        while ((at = text.indexOf('\n\n')) >= 0) {
          const block = text.slice(0, at);
          text = text.slice(at + 2);
          const ev = { event: null, data: null };
          for (const line of block.split('\n')) {
            if (line.startsWith('event: ')) ev.event = line.slice(7);
            else if (line.startsWith('data: ')) ev.data = JSON.parse(line.slice(6));
          }
          if (ev.event) got.push(ev);
          if (waiter) waiter();
        }
      });
      const listener = {
        res,
        async next(test, what = 'an event') {
          return waitFor(what, () => {
            const i = got.findIndex(test);
            if (i < 0) return null;
            return got.splice(0, i + 1).pop();
          });
        },
        close() { req.destroy(); },
      };
      t.after(() => listener.close());
      resolve(listener);
    });
    req.on('error', (e) => { if (!req.destroyed) reject(e); });
    req.end();
  });
}

// The rows a query of the library's index (library.db in `dataDir`)
// gives; only while no server uses it.
function indexRows(dataDir, sql, params = []) {
  const { Database } = require(path.join(BUNDLE, 'Contents', 'Resources', 'app', 'node_modules', 'node-sqlite3-wasm'));
  const db = new Database(path.join(dataDir, 'library.db'));
  try { return db.all(sql, params); } finally { db.close(); }
}

// The processes (not yet ended) that run as `uid`.
function processesOf(uid) {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let status;
    try { status = fs.readFileSync(`/proc/${pid}/status`, 'utf8'); } catch { continue; }
    const real = /^Uid:\s+(\d+)/m.exec(status);
    if (real && Number(real[1]) === uid && !/^State:\s+Z/m.test(status)) found.push(Number(pid));
  }
  return found;
}

// A second local account, removed again when the test ends, after what
// still runs as it (a server's bus or agents on their way out): userdel
// refuses an account in use.
function addAccount(t, role = 'probe') {
  const name = `trovia-${role}-${process.pid}`;
  execFileSync('useradd', ['--system', '--no-create-home', '--shell', '/usr/sbin/nologin', name]);
  t.after(async () => {
    for (const pid of processesOf(uid)) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    await waitFor(`the processes of ${name} to end`, () => processesOf(uid).length === 0);
    execFileSync('userdel', [name]);
  });
  const uid = Number(execFileSync('id', ['-u', name], { encoding: 'utf8' }));
  const gid = Number(execFileSync('id', ['-g', name], { encoding: 'utf8' }));
  return { name, uid, gid };
}

// Makes `dir` (inside a folder of tempDir) a disk of its own of `size` (as
// mount takes it: "64k"), in the test's private mount namespace; fill()
// leaves no room on it, empty() gives the room back, and unmount() ends it
// (the test may call it once its servers have ended; it is called anyway,
// after they have, before the test's folders are removed).
function tinyDisk(t, dir, size) {
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size},mode=0700`, 'trovia-test', dir]);
  let mounted = true;
  const filler = path.join(dir, 'filler');
  const disk = {
    fill() {
      try { fs.writeFileSync(filler, Buffer.alloc(64 * 1048576), { flag: 'a' }); } catch (e) { if (e.code !== 'ENOSPC') throw e; }
    },
    empty() { fs.rmSync(filler, { force: true }); },
    unmount() {
      if (mounted) execFileSync('umount', [dir]);
      mounted = false;
    },
  };
  if (!disksOf.has(t)) disksOf.set(t, []);
  disksOf.get(t).push(disk);
  return disk;
}

// Settings for the server that put the agent behind the stand-in of
// fixtures/proxy_agent.js, with its files in `dir`.
function proxyAgentEnv(dir, extra = {}) {
  return {
    // These tests count and stall the agent's requests: the index reads
    // no facts in the background, only those pages ask for.
    TROVIA_INDEX_READERS: '0',
    TROVIA_AGENT: path.join(__dirname, 'fixtures', 'proxy_agent.js'),
    TROVIA_REAL_AGENT: AGENT,
    TRACE_FILE: path.join(dir, 'trace.txt'),
    STALL_MARK: path.join(dir, 'stalled'),
    ...extra,
  };
}

// The arguments that make a command run as `account`.
function asAccount(account) {
  return ['setpriv', `--reuid=${account.uid}`, `--regid=${account.gid}`, '--clear-groups'];
}

// The arguments that run a command with a session bus of its own, on an
// abstract socket named after this process: unlike dbus-run-session (whose
// bus makes a socket file in /tmp, left behind when the bus is killed
// before it has removed it), it leaves no file anywhere. The bus ends with
// the test's process namespace.
let buses = 0;
function withOwnSessionBus(argv) {
  buses += 1;
  const name = `trovia-test-bus-${process.pid}-${buses}-${Math.random().toString(36).slice(2)}`;
  const script = 'DBUS_SESSION_BUS_ADDRESS=$(dbus-daemon --session --fork --print-address --address="unix:abstract=$0")'
    + ' || exit 98; export DBUS_SESSION_BUS_ADDRESS; exec "$@"';
  return ['sh', '-c', script, name, ...argv];
}

// Files for a mixed library folder, made here: PNG images, a PDF, text.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
// An RGB PNG of random pixels.
function noisePng(width, height) {
  const zlib = require('node:zlib');
  const crypto = require('node:crypto');
  const row = width * 3 + 1;
  const raw = crypto.randomBytes(row * height);
  for (let y = 0; y < height; y += 1) raw[y * row] = 0;
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])));
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level: 1 })), chunk('IEND', Buffer.alloc(0))]);
}

function makePng(width, height, [r, g, b] = [200, 60, 40]) {
  const row = width * 3 + 1;
  const raw = Buffer.alloc(row * height);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const o = y * row + 1 + x * 3;
      raw[o] = (r + x) & 255; raw[o + 1] = (g + y) & 255; raw[o + 2] = b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zlib.deflateSync(raw)), pngChunk('IEND', Buffer.alloc(0))]);
}
function makePdf(pages = 2) {
  const objs = ['<< /Type /Catalog /Pages 2 0 R >>'];
  const kids = Array.from({ length: pages }, (_, i) => `${3 + i} 0 R`).join(' ');
  objs.push(`<< /Type /Pages /Kids [${kids}] /Count ${pages} >>`);
  for (let i = 0; i < pages; i += 1) objs.push('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] >>');
  let out = '%PDF-1.4\n';
  const offsets = [];
  objs.forEach((o, i) => { offsets.push(out.length); out += `${i + 1} 0 obj\n${o}\nendobj\n`; });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

function makeMixedFolder(dir) {
  fs.mkdirSync(path.join(dir, 'Holidays'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'Holidays', 'beach.png'), makePng(64, 48, [20, 120, 220]));
  fs.writeFileSync(path.join(dir, 'red.png'), makePng(120, 80));
  fs.writeFileSync(path.join(dir, 'green 2.png'), makePng(40, 90, [30, 200, 60]));
  fs.writeFileSync(path.join(dir, 'green 10.png'), makePng(90, 40, [30, 200, 60]));
  fs.writeFileSync(path.join(dir, 'report.pdf'), makePdf(2));
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'Plain text\n');
  fs.writeFileSync(path.join(dir, '.hidden.png'), makePng(8, 8));
  return dir;
}

// A short Motion-JPEG AVI video made of the given JPEG frames, all
// `width` x `height`, ten frames a second.
function makeAvi(frames, width, height) {
  const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32LE(n >>> 0); return b; };
  const u16 = (n) => { const b = Buffer.alloc(2); b.writeUInt16LE(n); return b; };
  const cc = (s) => Buffer.from(s, 'ascii');
  const chunk = (id, data) => Buffer.concat([cc(id), u32(data.length), data, Buffer.alloc(data.length % 2)]);
  const list = (type, ...parts) => chunk('LIST', Buffer.concat([cc(type), ...parts]));
  const biggest = Math.max(...frames.map((f) => f.length));
  const avih = Buffer.concat([u32(100000), u32(biggest * 10), u32(0), u32(0x10), u32(frames.length), u32(0),
    u32(1), u32(biggest), u32(width), u32(height), Buffer.alloc(16)]);
  const strh = Buffer.concat([cc('vids'), cc('MJPG'), u32(0), u16(0), u16(0), u32(0), u32(1), u32(10), u32(0),
    u32(frames.length), u32(biggest), u32(0xffffffff), u32(0), u16(0), u16(0), u16(width), u16(height)]);
  const strf = Buffer.concat([u32(40), u32(width), u32(height), u16(1), u16(24), cc('MJPG'), u32(width * height * 3),
    Buffer.alloc(16)]);
  const hdrl = list('hdrl', chunk('avih', avih), list('strl', chunk('strh', strh), chunk('strf', strf)));
  const index = [];
  let offset = 4;
  const movi = list('movi', ...frames.map((f) => {
    index.push(Buffer.concat([cc('00dc'), u32(0x10), u32(offset), u32(f.length)]));
    const c = chunk('00dc', f);
    offset += c.length;
    return c;
  }));
  return chunk('RIFF', Buffer.concat([cc('AVI '), hdrl, movi, chunk('idx1', Buffer.concat(index))]));
}

// A GIF of 35 bytes that claims 12096 x 20802 pixels: its facts are read,
// its thumbnail is refused.
function claimingGif() {
  const le = (n) => [n & 0xff, n >> 8];
  return Buffer.from([
    ...Buffer.from('GIF89a'), ...le(12096), ...le(20802), 0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff,
    0x2c, 0, 0, 0, 0, ...le(12096), ...le(20802), 0, 2, 2, 0x44, 0x01, 0, 0x3b,
  ]);
}

// Width and height from a JPEG's frame header, or null.
function jpegSize(buf) {
  if (buf[0] !== 0xff || buf[1] !== 0xd8) return null;
  let i = 2;
  while (i + 9 < buf.length) {
    if (buf[i] !== 0xff) return null;
    const marker = buf[i + 1];
    const len = buf.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return { height: buf.readUInt16BE(i + 5), width: buf.readUInt16BE(i + 7) };
    }
    i += 2 + len;
  }
  return null;
}

// Video and music made by ffmpeg, in `dir`: a WebM (VP9 + Opus) and an
// MP4 (H.264 + AAC, its index at the end) of `seconds`, an Ogg/Opus and an
// MP3 with tags (the MP3 with a red cover picture). `names` may rename
// them; `noise` makes the videos of noise, which takes many bytes (about
// 3 Mbit/s). Gives the paths by kind of file.
function makeMedia(dir, { seconds = 4, names = {}, noise = false } = {}) {
  const ff = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', ...args]);
  const video = ['-f', 'lavfi', '-i', `testsrc2=size=320x240:rate=25:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${seconds}`];
  const out = {
    webm: path.join(dir, names.webm || 'clip.webm'),
    mp4: path.join(dir, names.mp4 || 'clip.mp4'),
    ogg: path.join(dir, names.ogg || 'song.ogg'),
    mp3: path.join(dir, names.mp3 || 'song.mp3'),
  };
  const rate = noise ? ['-vf', 'noise=alls=80:allf=t', '-b:v', '3M'] : ['-b:v', '300k'];
  ff(...video, '-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-cpu-used', '8', ...rate, '-g', '25',
    '-c:a', 'libopus', out.webm);
  ff(...video, ...rate.slice(0, 2), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25', '-c:a', 'aac', out.mp4);
  ff('-f', 'lavfi', '-i', 'sine=frequency=330:sample_rate=48000:duration=3', '-c:a', 'libopus',
    '-metadata', 'title=Evening Song', '-metadata', 'artist=The Testers', '-metadata', 'album=Ogg Album', out.ogg);
  const cover = path.join(dir, '.cover.png');
  ff('-f', 'lavfi', '-i', 'color=c=#e02020:size=96x96', '-frames:v', '1', cover);
  ff('-f', 'lavfi', '-i', 'sine=frequency=550:sample_rate=44100:duration=3', '-i', cover, '-map', '0:a', '-map', '1:v',
    '-c:a', 'libmp3lame', '-b:a', '128k', '-c:v', 'mjpeg', '-id3v2_version', '3', '-disposition:v', 'attached_pic',
    '-metadata', 'title=Café Song', '-metadata', 'artist=Ünicode Artist', '-metadata', 'album=MP3 Album', out.mp3);
  fs.rmSync(cover);
  return out;
}

// A TIFF directory (EXIF IFD) of `entries` [tag, type, value] placed at
// offset `at` of its TIFF block, little-endian, with the values that do not
// fit an entry after it. Types: 2 text, 3 short, 4 long, 5 rationals
// ([[n, d], ...]).
function tiffDirectory(entries, at) {
  const head = 2 + 12 * entries.length + 4;
  const table = Buffer.alloc(head);
  const data = [];
  let dataAt = at + head;
  table.writeUInt16LE(entries.length, 0);
  entries.forEach(([tag, type, value], i) => {
    let bytes;
    if (type === 2) bytes = Buffer.from(`${value}\0`, 'utf8');
    else if (type === 3) { bytes = Buffer.alloc(2); bytes.writeUInt16LE(value); }
    else if (type === 4) { bytes = Buffer.alloc(4); bytes.writeUInt32LE(value); }
    else {
      bytes = Buffer.alloc(8 * value.length);
      value.forEach(([n, d], k) => { bytes.writeUInt32LE(n, 8 * k); bytes.writeUInt32LE(d, 8 * k + 4); });
    }
    const count = type === 2 ? bytes.length : type === 5 ? value.length : 1;
    const o = 2 + 12 * i;
    table.writeUInt16LE(tag, o);
    table.writeUInt16LE(type, o + 2);
    table.writeUInt32LE(count, o + 4);
    if (bytes.length <= 4) {
      bytes.copy(table, o + 8);
    } else {
      table.writeUInt32LE(dataAt, o + 8);
      const padded = bytes.length % 2 ? Buffer.concat([bytes, Buffer.alloc(1)]) : bytes;
      data.push(padded);
      dataAt += padded.length;
    }
  });
  return Buffer.concat([table, ...data]);
}

// A small JPEG (made by ffmpeg) at `file` whose EXIF block says how it was
// taken, as a camera writes it: `make`, `model`, `lens`, `taken`
// ("2026:01:02 14:05:09"), `exposure`, `fnumber`, `focal` ([n, d]), `iso`,
// and `gps` ({ lat: [deg, min, sec], latRef, lon: [...], lonRef }).
function makeExifJpeg(file, { make, model, lens, taken, exposure, fnumber, iso, focal, gps, size = '320x240' } = {}) {
  execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=1`,
    '-frames:v', '1', '-pix_fmt', 'yuvj420p', file]);
  const exif = [[0x829a, 5, exposure && [exposure]], [0x829d, 5, fnumber && [fnumber]], [0x8827, 3, iso],
    [0x9003, 2, taken], [0x920a, 5, focal && [focal]], [0xa434, 2, lens]].filter(([, , v]) => v !== undefined && v !== null);
  const dms = (v) => v.map((x) => [Math.round(x * 100), 100]);
  const gpsEntries = gps ? [[1, 2, gps.latRef], [2, 5, dms(gps.lat)], [3, 2, gps.lonRef], [4, 5, dms(gps.lon)]] : [];
  const ifd0 = (exifAt, gpsAt) => [[0x010f, 2, make], [0x0110, 2, model], [0x8769, 4, exifAt],
    ...(gps ? [[0x8825, 4, gpsAt]] : [])].filter(([, , v]) => v !== undefined && v !== null);
  const size0 = tiffDirectory(ifd0(0, 0), 8).length;
  const exifAt = 8 + size0;
  const exifDir = tiffDirectory(exif, exifAt);
  const gpsAt = exifAt + exifDir.length;
  const tiff = Buffer.concat([Buffer.from('49492a0008000000', 'hex'), tiffDirectory(ifd0(exifAt, gpsAt), 8), exifDir,
    gps ? tiffDirectory(gpsEntries, gpsAt) : Buffer.alloc(0)]);
  const body = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
  const marker = Buffer.alloc(4);
  marker.writeUInt16BE(0xffe1, 0);
  marker.writeUInt16BE(body.length + 2, 2);
  const jpeg = fs.readFileSync(file);
  fs.writeFileSync(file, Buffer.concat([jpeg.subarray(0, 2), marker, body, jpeg.subarray(2)]));
}

// The duration ffprobe reads from a file or URL (with the server's key).
function probeDuration(target, key) {
  const headers = key ? ['-headers', `X-Trovia-Key: ${key}\r\n`] : [];
  return Number(execFileSync('ffprobe', ['-v', 'error', ...headers, '-show_entries', 'format=duration',
    '-of', 'csv=p=0', target], { encoding: 'utf8' }).trim());
}

module.exports = {
  makeMedia, probeDuration, makeExifJpeg,
  jpegSize,
  BUNDLE, SERVER, RUN_JS, AGENT, PID_DIR, tempDir, sleep, waitFor, readIni, startServer, request, q, listFolder, openEvents,
  indexRows,
  addAccount, asAccount, withOwnSessionBus, tinyDisk, proxyAgentEnv,
  makePng, noisePng, makePdf, makeMixedFolder, makeAvi, claimingGif,
};
