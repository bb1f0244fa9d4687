'use strict';
// A library file's bytes, as they are: opened once, checked through the
// open descriptor (a plain file, and where it really is lies inside a
// library folder), and streamed from that descriptor with a small buffer
// and the client's own pace (backpressure), whole or as one byte range
// (Range, If-Range). A client that stops reading is dropped after a time
// limit.

const fs = require('node:fs');
const { fromFs, toFs } = require('./fsname');
const { sniff, HEAD_BYTES } = require('./media');

const OPEN = fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK | fs.constants.O_NOCTTY;
// What one answer holds in memory at most, besides the socket's own
// buffer: CHUNK, or BIG_CHUNK (fewer, larger reads: a file goes out at
// the disk's and the socket's pace, not the event loop's) while the big
// pieces of all answers together stay within BIG_BUDGET.
const CHUNK = 64 * 1024;
const BIG_CHUNK = 1024 * 1024;
const BIG_BUDGET = 32 * 1048576;
let bigInUse = 0;
const IDLE_MS = 60000;

class FileError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

// Opens the file at the real path `real` of the library: { fh, st, real }.
// The last part of the path may not be a link (O_NOFOLLOW, and a pipe
// swapped in meanwhile does not block the open: O_NONBLOCK); the other parts
// were resolved just before, and may have changed since: where the open
// descriptor really leads is read back from the kernel and must be inside
// a library folder, or nothing is served.
// The identity ("<dev>:<ino>") of the library file at `real`, checked as
// openLibraryFile checks it (a plain file, opened without following a
// link at its end, really lying inside a library folder), for the agent to
// read that very file and no other (see protocol.js). Null for what is not
// a plain file (a folder); throws FileError like openLibraryFile.
async function fileIdentity(roots, real) {
  let st;
  try { st = await fs.promises.lstat(toFs(real)); } catch { throw new FileError(404, 'No such file'); }
  if (st.isDirectory()) return null;
  const { fh } = await openLibraryFile(roots, real);
  try {
    const id = await fh.stat({ bigint: true });
    return `${id.dev}:${id.ino}`;
  } finally {
    await fh.close().catch(() => {});
  }
}

async function openLibraryFile(roots, real) {
  // Only a plain file is opened at all: opening a device or a pipe may
  // itself do something, or wait.
  let before;
  try {
    before = await fs.promises.lstat(toFs(real));
  } catch {
    throw new FileError(404, 'No such file');
  }
  if (before.isSymbolicLink()) throw new FileError(403, 'Path is outside the library folders');
  if (!before.isFile()) throw new FileError(400, 'Not a file');
  let fh;
  try {
    fh = await fs.promises.open(toFs(real), OPEN);
  } catch (e) {
    if (e.code === 'ELOOP') throw new FileError(403, 'Path is outside the library folders');
    if (e.code === 'ENOENT' || e.code === 'ENOTDIR') throw new FileError(404, 'No such file');
    throw new FileError(403, `File cannot be opened: ${e.code || e.message}`);
  }
  try {
    // Both are answered from memory (the open file's inode, the kernel's
    // own record of the descriptor): taken without a hop to a worker thread.
    const st = fs.fstatSync(fh.fd);
    if (!st.isFile()) throw new FileError(400, 'Not a file');
    const where = fromFs(fs.readlinkSync(`/proc/self/fd/${fh.fd}`, { encoding: 'buffer' }));
    if (!roots.rootOf(where)) throw new FileError(403, 'Path is outside the library folders');
    return { fh, st, real: where };
  } catch (e) {
    await fh.close().catch(() => {});
    throw e;
  }
}

// The one range of a Range header for a file of `size` bytes: { start,
// end } (inclusive), 'unsatisfiable', or null to answer with the whole
// file (no header, a header that cannot be read, or several ranges).
function parseRange(header, size) {
  if (typeof header !== 'string') return null;
  const m = /^\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*$/i.exec(header);
  if (!m || (m[1] === '' && m[2] === '')) return null;
  const first = m[1] === '' ? null : Number(m[1]);
  const last = m[2] === '' ? null : Number(m[2]);
  if ((first !== null && !Number.isSafeInteger(first)) || (last !== null && !Number.isSafeInteger(last) && first === null)) return null;
  if (first === null) {
    if (last === 0 || size === 0) return 'unsatisfiable';
    return { start: Math.max(0, size - last), end: size - 1 };
  }
  if (last !== null && last < first) return null;
  if (first >= size) return 'unsatisfiable';
  return { start: first, end: last === null ? size - 1 : Math.min(last, size - 1) };
}

function etagOf(st) {
  return `"${st.ino.toString(16)}-${st.size.toString(16)}-${Math.floor(st.mtimeMs * 1000).toString(16)}"`;
}

// Whether an If-Range header still names this version of the file: its
// entity tag (strong comparison) or its modification date.
function rangeStillValid(ifRange, st) {
  if (ifRange === undefined) return true;
  const v = ifRange.trim();
  if (v.startsWith('"')) return v === etagOf(st);
  if (v.startsWith('W/')) return false;
  const date = Date.parse(v);
  return Number.isFinite(date) && date === Math.floor(st.mtimeMs / 1000) * 1000;
}

// A file name for Content-Disposition; bytes that are not UTF-8 show as
// the replacement character.
function dispositionName(name) {
  const clean = name.replace(/[\uD800-\uDFFF]/g, '\uFFFD');
  const ascii = clean.replace(/[^\x20-\x7e]|["\\]/g, '_');
  return `filename="${ascii}"; filename*=UTF-8''${encodeURIComponent(clean)}`;
}

// Sends the open file { fh, st } as the answer to `req`; `mime` may name
// the type already known from its facts. Resolves with the status; the
// descriptor is closed once the answer has ended, however it ends.
async function sendFile(req, res, { fh, st }, { mime = null, download = null, idleMs = IDLE_MS, extra = {} } = {}) {
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    fh.close().catch(() => {});
  };
  try {
    if (!mime) {
      const head = Buffer.alloc(Math.min(HEAD_BYTES, st.size));
      if (head.length) await fh.read(head, 0, head.length, 0);
      const type = sniff(head);
      mime = type ? type.mime : 'application/octet-stream';
    }
    const headers = {
      'Content-Type': mime,
      'Accept-Ranges': 'bytes',
      ETag: etagOf(st),
      'Last-Modified': new Date(st.mtimeMs).toUTCString(),
      'Cache-Control': 'private, no-cache',
      'X-Content-Type-Options': 'nosniff',
      // Were the file opened as a document, it could run nothing.
      'Content-Security-Policy': "default-src 'none'; sandbox",
      'Content-Disposition': download === null ? 'inline' : `attachment; ${dispositionName(download)}`,
      ...extra,
    };
    let range = rangeStillValid(req.headers['if-range'], st) ? parseRange(req.headers.range, st.size) : null;
    if (req.headers.range === undefined) range = null;
    if (range === 'unsatisfiable') {
      res.writeHead(416, { ...headers, 'Content-Range': `bytes */${st.size}`, 'Content-Length': 0 }).end();
      close();
      return 416;
    }
    const start = range ? range.start : 0;
    const end = range ? range.end : st.size - 1;
    const length = st.size === 0 ? 0 : end - start + 1;
    const status = range ? 206 : 200;
    if (range) headers['Content-Range'] = `bytes ${start}-${end}/${st.size}`;
    headers['Content-Length'] = length;
    res.writeHead(status, headers);
    if (req.method === 'HEAD' || length === 0) {
      res.end();
      close();
      return status;
    }
    // A client that takes nothing for this long is let go.
    res.setTimeout(idleMs, () => res.destroy());
    const big = length > CHUNK && bigInUse + BIG_CHUNK <= BIG_BUDGET ? Math.min(BIG_CHUNK, length) : 0;
    bigInUse += big;
    let released = false;
    const release = () => { if (!released) { released = true; bigInUse -= big; } };
    const stream = fs.createReadStream(null, { fd: fh, start, end, highWaterMark: big || CHUNK, autoClose: false, emitClose: false });
    stream.once('close', release);
    let sent = 0;
    stream.on('data', (chunk) => { sent += chunk.length; });
    stream.on('error', () => { res.destroy(); close(); });
    // A file that shrank while it was sent would end the answer short of
    // its length: the connection is closed instead, so the client knows.
    stream.on('end', () => {
      if (sent < length) res.destroy(); else res.end();
      close();
    });
    res.on('close', () => { stream.destroy(); close(); release(); });
    stream.pipe(res, { end: false });
    return status;
  } catch (e) {
    close();
    throw e;
  }
}

module.exports = {
  fileIdentity, openLibraryFile, sendFile, parseRange, FileError, etagOf };
