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
const { wholeJpeg } = require('../thumbs/held');
const { entryOf, withFacts } = require('../index/rows');
const { pageParams, choice, kindParam } = require('./views');

const SORTS = ['name', 'taken', 'modified', 'size'];
// How long a page of a listing waits for facts that need a file read;
// those not read by then come with `pending` (and with the next listing).
const FACTS_WAIT_MS = 250;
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
// What sendCached gives for a thumbnail that is not whole.
const TORN = -1;

// Whether an If-None-Match header names `etag` (or is "*").
function etagMatches(header, etag) {
  if (typeof header !== 'string') return false;
  if (header.trim() === '*') return true;
  return header.split(',').some((t) => t.trim().replace(/^W\//, '') === etag);
}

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
  // `recent`: the resolution may be a second old (see resolveRecent).
  async function resolveParam(params, recent = false) {
    try {
      return await (recent ? ctx.roots.resolveRecent(params.filePath) : ctx.roots.resolve(params.filePath));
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

  // A folder's page from the index. A folder never read before is read
  // now, its names first: until every entry's status is in (`indexed`
  // false) it is shown by name, folders first.
  async function getList({ res, params }) {
    const where = await resolveParam(params);
    const { offset, limit } = pageParams(params);
    const sort = choice(params, 'sort', SORTS, 'name');
    const order = choice(params, 'order', ['asc', 'desc'], sort === 'name' ? 'asc' : 'desc');
    const kind = kindParam(params);
    let st;
    try { st = await fs.promises.stat(toFs(where.real)); } catch { throw new HttpError(404, 'Folder cannot be read'); }
    if (!st.isDirectory()) throw new HttpError(400, 'Not a folder');
    const { index, library, settings } = ctx;
    const options = { sort, order, cat: kind, offset, limit };
    let page;
    try {
      page = await index.folderPage(where.real, options);
      if (page.folderId && page.rows.some((r) => !r.isdir) && await index.fillPage(where.real, page.folderId, page.rows, FACTS_WAIT_MS)) {
        page = await index.folderPage(where.real, options);
      }
    } catch (e) {
      if (e.code === 'EACCES' || e.code === 'ENOENT' || e.code === 'ENOTDIR') throw new HttpError(404, 'Folder cannot be read');
      throw e;
    }
    // The folder's thumbnails are made in the background, in listing
    // order; for a folder read directly, once its names are in the index
    // (unless another folder was looked at meanwhile).
    const run = (folderId) => library.startRun(where.real, {
      total: index.folderSize(folderId),
      names: (from, n) => index.folderNames(folderId, from, n),
    }, settings.thumbSize);
    if (page.folderId) run(page.folderId);
    else if (page.named) {
      const asked = library.job;
      page.named.then((f) => { if (f && library.job === asked) run(f.id); })
        .catch((e) => ctx.log.warn(`Thumbnail run for ${where.real} not started: ${e.message}`));
    }
    sendJson(res, 200, {
      path: where.real,
      root: where.rootReal,
      parent: where.real === where.rootReal ? null : path.dirname(where.real),
      total: page.total,
      offset,
      sort: page.indexed ? sort : 'name',
      order: page.indexed ? order : 'asc',
      kind,
      indexed: page.indexed,
      entries: page.rows.map((r) => {
        const e = entryOf(r, where.real);
        if (!e.pending || r.mtime === null) return e;
        const passing = library.knownFacts(e.path, { size: r.size, mtimeMs: r.mtime, ino: r.ino });
        return passing ? withFacts(e, passing, r.kind) : e;
      }),
      progress: progress(),
    });
    return 200;
  }

  // The thumbnail run's progress with the index's.
  function progress() {
    return { ...ctx.library.progress(), index: ctx.index.progress() };
  }

  async function getThumb({ req, res, params }, size, maxPixels = 0, region = null) {
    const where = await resolveParam(params, true);
    const index = params.has('index') ? parseInt(params.get('index'), 10) : null;
    if (index !== null && !(index >= 0 && index < 100000)) throw new HttpError(400, 'Invalid index');
    // The file's status now names the thumbnail it has (its key). Taken
    // without a wait: a thumbnail's request is mostly this, and the file
    // is one a listing has just read. Half the time of a request went to
    // handing it to a worker thread and back.
    const st = fs.statSync(toFs(where.real), { throwIfNoEntry: false });
    if (!st) throw new HttpError(404, 'No such file');
    const { thumbs } = ctx.library;
    // A page that goes away (a tile scrolled out of view) no longer wants
    // the thumbnail: if nothing else does, it is not made.
    let left = null;
    // A torn thumbnail in the cache is removed and made again, once.
    for (let attempt = 0; ; attempt += 1) {
      let result = thumbs.cached(where.real, st, size, index, region);
      if (!result) {
        if (!left) {
          left = new AbortController();
          res.once('close', () => { if (!res.writableFinished) left.abort(); });
        }
        result = await thumbs.thumbnail(where.real, size, { urgent: true, page: index, signal: left.signal, maxPixels, st, region });
        if (left.signal.aborted) return GONE;
      }
      if (result.vanished) throw new HttpError(404, 'No such file');
      if (result.busy) throw new HttpError(503, 'Server is busy');
      if (!result.file) {
        // A part that cannot be made is no picture: the viewer keeps its view.
        if (region) throw new HttpError(404, headerText(result.reason || 'No such part'));
        return sendPlaceholder(res, where.real, result);
      }
      // The key names this version of the file at this size: the same
      // key, the same picture.
      const etag = `"${result.key}"`;
      const headers = {
        ETag: etag,
        // Asked for under its own key, the answer never changes.
        'Cache-Control': params.get('v') === result.key ? 'private, max-age=31536000, immutable' : 'private, max-age=3600',
      };
      if (etagMatches(req.headers['if-none-match'], etag)) {
        res.writeHead(304, { ...headers, 'Content-Security-Policy': NOTHING }).end();
        return 304;
      }
      if (result.data) {
        send(res, 200, result.data, 'image/jpeg', headers);
        return 200;
      }
      const status = await sendCached(res, result.file, result.key, headers);
      if (status !== TORN || attempt > 0) return status === TORN ? sendPlaceholder(res, where.real, { reason: 'Thumbnail cannot be read' }) : status;
      await fs.promises.unlink(result.file).catch(() => {});
    }
  }

  async function sendPlaceholder(res, real, result) {
    let st = null;
    try { st = fs.statSync(toFs(real)); } catch { /* gone */ }
    const kind = st && st.isDirectory() ? 'folder' : await ctx.library.kindOfFile(real);
    const label = kind === 'folder' ? '' : (path.extname(real).slice(1).toUpperCase() || 'FILE');
    send(res, 200, placeholderSvg(kind, label), 'image/svg+xml', { 'X-Trovia-Placeholder': headerText(result.reason || 'none') });
    return 200;
  }

  // A JPEG of the cache, from one open descriptor: a small one read whole
  // (and held in memory under its key once seen to be whole), a larger one
  // streamed: a view of 4096 px is megabytes, and the server holds no more
  // than a piece of it. TORN for a small one that is not a whole JPEG,
  // with nothing sent.
  async function sendCached(res, file, key, headers) {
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
    if (size <= CACHED_PIECE) {
      let data;
      try {
        const { bytesRead, buffer } = await fh.read(Buffer.alloc(size), 0, size, 0);
        data = buffer.subarray(0, bytesRead);
      } finally {
        await fh.close().catch(() => {});
      }
      if (!wholeJpeg(data)) return TORN;
      ctx.library.thumbs.held.put(key, data);
      send(res, 200, data, 'image/jpeg', headers);
      return 200;
    }
    if (head) {
      await fh.close().catch(() => {});
      send(res, 200, Buffer.alloc(0), 'image/jpeg', { ...headers, 'Content-Length': size });
      return 200;
    }
    res.writeHead(200, {
      'Content-Type': 'image/jpeg',
      'Content-Length': size,
      'X-Content-Type-Options': 'nosniff',
      'Content-Security-Policy': NOTHING,
      ...headers,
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
    // What is opened is checked through its descriptor (openLibraryFile):
    // the path's resolution may be a moment old.
    const where = await resolveParam(params, true);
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
    'GET /api/progress': ({ res }) => { sendJson(res, 200, progress()); return 200; },
  };
}

module.exports = { libraryRoutes, GONE };
