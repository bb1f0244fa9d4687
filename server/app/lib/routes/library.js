'use strict';
// The library's endpoints: the library folders, a folder's listing, a
// file's thumbnail, view, facts and bytes, and the background run's
// progress.

const fs = require('node:fs');
const path = require('node:path');
const { PathError } = require('../safepath');
const { CMD, isNotFound, minfoArgs, renameInfo } = require('../protocol');
const { toFs } = require('../fsname');
const { openLibraryFile, fileIdentity, sendFile, FileError } = require('../filesend');
const { HttpError, NOTHING, send, sendJson, headerText } = require('../reply');
const { placeholderSvg } = require('../html');

const PAGE_LIMIT = 500;
// The longer side of a file's view (a large thumbnail), unless the page
// asks for another with `size`: at most VIEW_MAX, rounded up to a multiple
// of VIEW_ROUND so that the cache holds few sizes of one file. A view has
// at most VIEW_PIXELS pixels (a 4096 px square): a panorama may have its
// longer side past 4096 px, nothing has more pixels.
const VIEW_SIZE = 1280;
const VIEW_MAX = 16384;
const VIEW_ROUND = 256;
const VIEW_PIXELS = 4096 * 4096;
// A cached picture up to this size is sent in one piece, a larger one
// streamed in pieces of it.
const CACHED_PIECE = 256 * 1024;
// The status noted for a request whose client went away before its answer.
const GONE = 499;

// A part of a view (`x`, `y`, `w`, `h` with `size`) is of a picture scaled
// to a longer side of up to REGION_MAX px (never past its own), and has at
// most VIEW_PIXELS pixels.
const REGION_MAX = 65536;

// The part a request asks for, or null for the whole view; 400 for one
// that is not whole numbers within the bounds.
function viewRegion(params) {
  if (!['x', 'y', 'w', 'h'].some((k) => params.has(k))) return null;
  const n = (k) => (/^[0-9]{1,6}$/.test(params.get(k) || '') ? Number(params.get(k)) : NaN);
  const [size, x, y, w, h] = ['size', 'x', 'y', 'w', 'h'].map(n);
  if (!(size >= 1 && size <= REGION_MAX && x < size && y < size && w >= 1 && h >= 1 && w * h <= VIEW_PIXELS)) {
    throw new HttpError(400, `Invalid region: a part of at most ${VIEW_PIXELS} pixels of a view of at most ${REGION_MAX}`);
  }
  return { size, region: { x, y, w, h } };
}

// The view's size a request asks for: 400 for anything but a whole number
// from 1 to VIEW_MAX.
function viewSize(params) {
  if (!params.has('size')) return VIEW_SIZE;
  const text = params.get('size');
  const size = /^[0-9]{1,5}$/.test(text) ? Number(text) : NaN;
  if (!(size >= 1 && size <= VIEW_MAX)) throw new HttpError(400, `Invalid size: a view is 1 to ${VIEW_MAX} pixels`);
  return Math.max(VIEW_SIZE, Math.ceil(size / VIEW_ROUND) * VIEW_ROUND);
}

// `ctx`: the server's context (see web.js).
function libraryRoutes(ctx) {
  async function resolveParam(params) {
    try {
      return await ctx.roots.resolve(params.filePath);
    } catch (e) {
      if (e instanceof PathError) throw new HttpError(e.status, e.message);
      throw e;
    }
  }

  function getLibrary({ res }) {
    const folders = ctx.settings.folders.map((f) => {
      let exists = false;
      try { exists = fs.statSync(f).isDirectory(); } catch { /* gone */ }
      return { path: f, name: path.basename(f) || f, exists };
    });
    // Until the person has chosen the folders, the library page asks.
    sendJson(res, 200, { folders, chosen: ctx.settings.foldersChosen });
    return 200;
  }

  async function getList({ res, params }) {
    const where = await resolveParam(params);
    const offset = Math.max(0, parseInt(params.get('offset') || '0', 10) || 0);
    const limit = Math.min(PAGE_LIMIT, Math.max(1, parseInt(params.get('limit') || '200', 10) || 200));
    let listing;
    try {
      listing = await ctx.library.listing(where.real);
    } catch (e) {
      if (e.status) throw new HttpError(e.status, e.message);
      throw new HttpError(404, 'Folder cannot be read');
    }
    const { entries } = listing;
    const { library, settings } = ctx;
    library.startRun(where.real, entries, settings.thumbSize);
    sendJson(res, 200, {
      path: where.real,
      root: where.rootReal,
      parent: where.real === where.rootReal ? null : path.dirname(where.real),
      total: entries.length,
      offset,
      entries: await library.describe(where.real, entries.slice(offset, offset + limit)),
      // The folder holds more entries than the server lists.
      ...(listing.cut ? { cut: true } : {}),
      progress: library.progress(),
    });
    return 200;
  }

  async function getThumb({ res, params }, size, maxPixels = 0, region = null) {
    const where = await resolveParam(params);
    const index = params.has('index') ? parseInt(params.get('index'), 10) : null;
    if (index !== null && !(index >= 0 && index < 100000)) throw new HttpError(400, 'Invalid index');
    // A page that goes away (a tile scrolled out of view) no longer wants
    // the thumbnail: if nothing else does, it is not made.
    const left = new AbortController();
    res.once('close', () => { if (!res.writableFinished) left.abort(); });
    const result = await ctx.library.thumbnail(where.real, size, { urgent: true, page: index, signal: left.signal, maxPixels, region });
    if (left.signal.aborted) return GONE;
    if (result.vanished) throw new HttpError(404, 'No such file');
    if (result.busy) throw new HttpError(503, 'Server is busy');
    if (result.file) return sendCached(res, result.file);
    // A part that cannot be made is no picture: the viewer keeps its view.
    if (region) throw new HttpError(404, headerText(result.reason || 'No such part'));
    let st = null;
    try { st = fs.statSync(toFs(where.real)); } catch { /* gone */ }
    const kind = st && st.isDirectory() ? 'folder' : await ctx.library.kindOfFile(where.real);
    const label = kind === 'folder' ? '' : (path.extname(where.real).slice(1).toUpperCase() || 'FILE');
    send(res, 200, placeholderSvg(kind, label), 'image/svg+xml', { 'X-Trovia-Placeholder': headerText(result.reason || 'none') });
    return 200;
  }

  // A JPEG of the cache, streamed from one open descriptor: a view of
  // 4096 px is megabytes, and the server holds no more than a piece of it.
  async function sendCached(res, file) {
    let fh;
    try {
      fh = await fs.promises.open(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
    } catch {
      throw new HttpError(404, 'Thumbnail vanished');
    }
    let size;
    try {
      const st = await fh.stat();
      if (!st.isFile()) throw new Error('not a file');
      size = st.size;
    } catch {
      await fh.close().catch(() => {});
      throw new HttpError(404, 'Thumbnail vanished');
    }
    const head = res.req.method === 'HEAD';
    if (size <= CACHED_PIECE || head) {
      let data = Buffer.alloc(0);
      try {
        if (!head) {
          const { bytesRead, buffer } = await fh.read(Buffer.alloc(size), 0, size, 0);
          data = buffer.subarray(0, bytesRead);
        }
      } finally {
        await fh.close().catch(() => {});
      }
      send(res, 200, data, 'image/jpeg', { 'Cache-Control': 'private, max-age=3600', 'Content-Length': head ? size : data.length });
      return 200;
    }
    res.writeHead(200, {
      'Content-Type': 'image/jpeg',
      'Content-Length': size,
      'X-Content-Type-Options': 'nosniff',
      'Cache-Control': 'private, max-age=3600',
      'Content-Security-Policy': NOTHING,
    });
    const stream = fh.createReadStream({ start: 0, end: size - 1, highWaterMark: CACHED_PIECE });
    await new Promise((resolve) => {
      stream.on('error', () => res.destroy());
      res.once('close', () => { stream.destroy(); resolve(); });
      stream.pipe(res);
    });
    return 200;
  }

  // A library file's bytes, whole or a range of them; `download` asks the
  // browser to save it under its name.
  async function getFile({ req, res, params }) {
    const where = await resolveParam(params);
    let opened;
    try {
      opened = await openLibraryFile(ctx.roots, where.real);
    } catch (e) {
      if (e instanceof FileError) throw new HttpError(e.status, e.message);
      throw e;
    }
    let mime = null;
    try {
      mime = (await ctx.library.factsOfOpen(where.real, opened)).mime;
    } catch (e) {
      await opened.fh.close().catch(() => {});
      throw e;
    }
    const download = params.has('download') ? path.basename(where.real) : null;
    return sendFile(req, res, opened, { mime, download, idleMs: ctx.streamIdleMs });
  }

  async function getMinfo({ res, params }) {
    const where = await resolveParam(params);
    const index = Math.max(0, parseInt(params.get('index') || '0', 10) || 0);
    // The agent describes the file checked here and no other.
    let fid;
    try {
      fid = await fileIdentity(ctx.roots, where.real);
    } catch (e) {
      if (e instanceof FileError) throw new HttpError(e.status, e.message);
      throw e;
    }
    const reply = await ctx.library.aliases.with(where.real, async (named) => {
      const answer = await ctx.agent.request(CMD.MINFO, minfoArgs(named, index, fid), { urgent: true });
      // The facts name the file, not its alias.
      if (named !== where.real) renameInfo(answer.res, where.real, path.basename(where.real, path.extname(where.real)));
      return answer;
    });
    if (reply.busy) throw new HttpError(503, 'Server is busy');
    // What the server itself reads from the content: its type, and for
    // video and music the duration and tags.
    const facts = await ctx.library.factsOf(where.real);
    let media = null;
    if (facts) {
      media = {};
      for (const k of ['kind', 'mime', 'duration', 'title', 'artist', 'album', 'albumArtist', 'truncated']) {
        if (facts[k] !== undefined && facts[k] !== null) media[k] = facts[k];
      }
    }
    sendJson(res, 200, {
      path: where.path,
      real: where.real,
      available: !isNotFound(reply),
      info: reply.res ?? null,
      error: reply.err ?? null,
      media,
    });
    return 200;
  }

  return {
    'GET /api/library': getLibrary,
    'GET /api/list': getList,
    'GET /api/thumb': (r) => getThumb(r, ctx.settings.thumbSize),
    'GET /api/view': async (r) => {
      const part = viewRegion(r.params);
      return part ? getThumb(r, part.size, 0, part.region) : getThumb(r, viewSize(r.params), VIEW_PIXELS);
    },
    'GET /api/minfo': getMinfo,
    'GET /api/file': getFile,
    'GET /api/progress': ({ res }) => { sendJson(res, 200, ctx.library.progress()); return 200; },
  };
}

module.exports = { libraryRoutes, GONE };
