'use strict';
// The HTTP side: the pages under /face/ and the JSON and image endpoints
// under /api/ that the pages use. Only the loopback addresses 127.0.0.1 and
// [::1] are listened on; requests, over either, must name this server as
// their host (127.0.0.1, [::1], localhost or the browser's own name of this
// run, so that a foreign web site cannot reach it through a rebound name),
// and changes must come as JSON from the server's own pages. Every request
// must come from the server's own user: it carries the secret or a browser
// session (see auth.js), or it is answered 401 with nothing done.

const fs = require('node:fs');
const path = require('node:path');
const querystring = require('node:querystring');
const { PathError } = require('./safepath');
const { CMD, isNotFound, minfoArgs, renameInfo, setRunUserArgs } = require('./protocol');
const { recordedRunUser } = require('./config');
const { LINK_PATH } = require('./auth');
const { toFs, queryValue } = require('./fsname');
const { openLibraryFile, sendFile, FileError } = require('./filesend');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png',
  '.jpg': 'image/jpeg', '.ico': 'image/x-icon', '.json': 'application/json; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
};

// Every answer that is not one of the pages may do nothing in a browser:
// no script, style, image or frame of it is loaded, were it ever opened as
// a document (the placeholder SVG, a JSON answer).
const NOTHING = "default-src 'none'";
// The pages load only what this server serves; no <base> may move their
// links, and a form may post only here.
const PAGE_POLICY = "default-src 'self'; img-src 'self' data:; object-src 'none'; frame-ancestors 'self'; " +
  "base-uri 'none'; form-action 'self'";

const MAX_BODY = 64 * 1024;
// The form that carries a one-time token ("once=" and 64 hex digits) is
// far smaller than this.
const MAX_FORM = 1024;
const PAGE_LIMIT = 500;

// The status noted for a request whose client went away before its answer.
const GONE = 499;

// Answers without a body.
const EMPTY = { 'Content-Length': 0, 'Cache-Control': 'no-store', 'Content-Security-Policy': NOTHING };

// Direction and invisible control characters: a name holding them may show
// as another ("IMG_0001<U+202E>gpj.sh" as "IMG_0001hs.jpg").
const HIDDEN_CONTROLS = /[\u061C\u200B-\u200F\u202A-\u202E\u2060-\u2064\u2066-\u2069\uFEFF]/g;

// A text as a header value: printable ASCII only.
function headerText(text) {
  return String(text).replace(/[^\x20-\x7e]/g, '?').slice(0, 200);
}

class HttpError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

function send(res, status, body, type, extra = {}) {
  const data = Buffer.isBuffer(body) ? body : Buffer.from(String(body));
  res.writeHead(status, {
    'Content-Type': type,
    'Content-Length': data.length,
    'X-Content-Type-Options': 'nosniff',
    'Cache-Control': 'no-store',
    'Content-Security-Policy': NOTHING,
    ...extra,
  });
  res.end(res.req.method === 'HEAD' ? undefined : data);
}

function sendJson(res, status, value) {
  send(res, status, JSON.stringify(value), 'application/json; charset=utf-8');
}

// A raw URL path is refused when it hides a separator or climbs: encoded
// slashes or backslashes, "." or ".." segments (plain or encoded), NUL.
function checkUrlPath(rawPath) {
  if (/%2f|%5c|%00/i.test(rawPath) || rawPath.includes('\\')) throw new HttpError(400, 'Invalid URL path');
  let decoded;
  try { decoded = decodeURIComponent(rawPath); } catch { throw new HttpError(400, 'Invalid URL path'); }
  if (decoded.includes('\0')) throw new HttpError(400, 'Invalid URL path');
  if (decoded.split('/').some((p) => p === '..' || p === '.')) throw new HttpError(400, 'Invalid URL path');
  return decoded;
}

function placeholderSvg(kind, label) {
  const colors = {
    folder: '#d9a441', pdf: '#c0392b', image: '#5b7fa6', file: '#7f8c8d', missing: '#999', video: '#6c3fa0', audio: '#1e8449',
  };
  const c = colors[kind] || colors.file;
  const text = String(label).slice(0, 12).replace(HIDDEN_CONTROLS, '?').replace(/[<>&"']/g, (ch) => `&#${ch.charCodeAt(0)};`);
  const shapes = {
    folder: `<path d="M40 78h62l14 16h100v110H40z" fill="${c}"/>`,
    // A film frame with a play sign; a note.
    video: `<rect x="36" y="56" width="184" height="144" rx="14" fill="${c}"/><path d="M108 92v48l42-24z" fill="#fff"/>`,
    audio: `<rect x="36" y="40" width="184" height="176" rx="14" fill="${c}"/>` +
      '<path d="M108 66v64a18 18 0 1 0 10 16V92l40-8v34a18 18 0 1 0 10 16V58z" fill="#fff"/>',
  };
  const shape = shapes[kind] ||
    `<path d="M70 40h80l40 40v136H70z" fill="${c}"/><path d="M150 40v40h40z" fill="#fff" opacity=".5"/>`;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">` +
    `<rect width="256" height="256" fill="#f2f2f2"/>${shape}` +
    `<text x="128" y="170" font-family="sans-serif" font-size="26" font-weight="bold" fill="#fff" ` +
    `text-anchor="middle">${text}</text></svg>`;
}

class Web {
  constructor({ ctx }) {
    this.ctx = ctx; // { agent, library, roots, settings, log, access, info(), faceDir }
    this.port = 0;
    // Set while the server stops: every request is then answered 503.
    this.stopping = false;
  }

  browserHost() {
    return `${this.ctx.access.browserHost}:${this.port}`;
  }

  allowedHosts() {
    return new Set([`127.0.0.1:${this.port}`, `[::1]:${this.port}`, `localhost:${this.port}`, this.browserHost()]);
  }

  async handle(req, res) {
    const started = Date.now();
    let status = 500;
    try {
      status = await this.gate(req, res) || await this.route(req, res);
    } catch (e) {
      status = e.status || 500;
      if (status === 500 && !(e instanceof HttpError)) this.ctx.log.error(`${req.method} ${req.url}: ${e.stack || e}`);
      if (!res.headersSent) sendJson(res, status, { error: e instanceof HttpError ? e.message : 'Internal error' });
      else res.destroy();
    }
    // Thumbnails and the many range requests of a player are not logged
    // one by one.
    // Nor are the thumbnails a page stopped waiting for (it scrolled on).
    const quiet = req.url.startsWith('/api/thumb') || req.url.startsWith('/api/file');
    if ((status >= 400 && status !== GONE) || !quiet) {
      this.ctx.log.info(`${req.method} ${req.url} ${status} ${Date.now() - started} ms`);
    }
  }

  // Answers the requests that go no further: while stopping (503), without
  // the user's credential (401, no content, the body unread) and the
  // one-time token of "Open in Browser". Returns the status sent, or 0 to
  // go on.
  async gate(req, res) {
    if (this.stopping) {
      res.writeHead(503, { ...EMPTY, Connection: 'close' }).end();
      return 503;
    }
    const q = req.url.indexOf('?');
    const rawPath = q < 0 ? req.url : req.url.slice(0, q);
    const browser = req.headers.host === this.browserHost();
    if (rawPath === LINK_PATH) return this.openLink(req, res, browser);
    if (this.ctx.access.allows(req, browser)) return 0;
    res.writeHead(401, { ...EMPTY, Connection: 'close' }).end();
    return 401;
  }

  // The browser's way in. The application writes a private page that posts
  // the one-time token here as a form, to the browser's host name of this
  // run; the answer sets the session cookie and leads on to the library.
  // The page it leads from is a local file, so the browser counts the post
  // as coming from another site and would not send a SameSite=Strict cookie
  // along a redirect: the answer is a page of this origin that moves on by
  // itself. A browser that already has a session is led straight on.
  async openLink(req, res, browser) {
    if (!this.allowedHosts().has(req.headers.host || '')) throw new HttpError(403, 'Unknown host');
    const { access } = this.ctx;
    let cookie = null;
    if (req.method === 'POST' && browser) {
      const type = (req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
      if (type !== 'application/x-www-form-urlencoded') throw new HttpError(415, 'Form body required');
      const form = querystring.parse(await readBody(req, MAX_FORM));
      cookie = access.trade(form.once);
    } else if ((req.method === 'GET' || req.method === 'HEAD') && browser && access.hasSession(req)) {
      res.writeHead(302, { ...EMPTY, Location: '/face/index.html' }).end();
      return 302;
    }
    const headers = {
      'Referrer-Policy': 'no-referrer',
      Connection: 'close',
    };
    if (!cookie) {
      send(res, 401, '<!doctype html><meta charset="utf-8"><title>Trovia</title>' +
        '<p>This link has been used or has expired. Choose \u201cOpen in Browser\u201d in Trovia again.</p>',
      'text/html; charset=utf-8', headers);
      return 401;
    }
    send(res, 200, '<!doctype html><meta charset="utf-8"><meta http-equiv="refresh" content="0;url=/face/index.html">' +
      '<title>Trovia</title><p><a href="/face/index.html">Open the library</a></p>',
    'text/html; charset=utf-8', { ...headers, 'Set-Cookie': cookie });
    return 200;
  }

  async route(req, res) {
    if (!this.allowedHosts().has(req.headers.host || '')) throw new HttpError(403, 'Unknown host');
    const q = req.url.indexOf('?');
    const rawPath = q < 0 ? req.url : req.url.slice(0, q);
    const params = new URLSearchParams(q < 0 ? '' : req.url.slice(q + 1));
    // A path may hold bytes that are not UTF-8, which URLSearchParams would
    // replace: it is decoded as bytes.
    params.filePath = queryValue(q < 0 ? '' : req.url.slice(q + 1), 'path');
    const urlPath = checkUrlPath(rawPath);

    if (req.method === 'POST') {
      this.checkChangeRequest(req);
      const body = await readJson(req);
      if (urlPath === '/api/prefs') return this.postPrefs(res, body);
      if (urlPath === '/api/runuser') return this.postRunUser(res, body);
      if (urlPath === '/api/browser-link') return this.postBrowserLink(res);
      throw new HttpError(404, 'Not found');
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') throw new HttpError(405, 'Method not allowed');

    if (urlPath === '/' || urlPath === '/face' || urlPath === '/face/') {
      res.writeHead(302, { ...EMPTY, Location: '/face/index.html' }).end();
      return 302;
    }
    if (urlPath.startsWith('/face/')) return this.serveFace(res, urlPath.slice(6));
    switch (urlPath) {
      case '/api/library': return this.getLibrary(res);
      case '/api/list': return this.getList(res, params);
      case '/api/thumb': return this.getThumb(res, params, this.ctx.settings.thumbSize);
      case '/api/view': return this.getThumb(res, params, 1280);
      case '/api/minfo': return this.getMinfo(res, params);
      case '/api/file': return this.getFile(req, res, params);
      case '/api/progress': sendJson(res, 200, this.ctx.library.progress()); return 200;
      case '/api/about': return this.getAbout(res);
      case '/api/prefs': sendJson(res, 200, this.prefs()); return 200;
      default: throw new HttpError(404, 'Not found');
    }
  }

  // Changes only from this server's own pages: a JSON body (which a foreign
  // page cannot send without asking first) and, when the browser names one,
  // our own origin.
  checkChangeRequest(req) {
    const type = (req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
    if (type !== 'application/json') throw new HttpError(415, 'JSON body required');
    const origin = req.headers.origin;
    if (origin !== undefined && ![...this.allowedHosts()].some((h) => origin === `http://${h}`)) {
      throw new HttpError(403, 'Foreign origin');
    }
  }

  async serveFace(res, rel) {
    const file = path.join(this.ctx.faceDir, rel);
    if (!file.startsWith(this.ctx.faceDir + path.sep)) throw new HttpError(400, 'Invalid URL path');
    let data;
    try {
      data = await fs.promises.readFile(file);
    } catch {
      throw new HttpError(404, 'Not found');
    }
    const type = TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream';
    const extra = { 'Cache-Control': 'no-cache' };
    if (type.startsWith('text/html')) {
      extra['Content-Security-Policy'] = PAGE_POLICY;
    }
    send(res, 200, data, type, extra);
    return 200;
  }

  async resolveParam(params) {
    try {
      return await this.ctx.roots.resolve(params.filePath);
    } catch (e) {
      if (e instanceof PathError) throw new HttpError(e.status, e.message);
      throw e;
    }
  }

  getLibrary(res) {
    const folders = this.ctx.settings.folders.map((f) => {
      let exists = false;
      try { exists = fs.statSync(f).isDirectory(); } catch { /* gone */ }
      return { path: f, name: path.basename(f) || f, exists };
    });
    sendJson(res, 200, { folders });
    return 200;
  }

  async getList(res, params) {
    const where = await this.resolveParam(params);
    const offset = Math.max(0, parseInt(params.get('offset') || '0', 10) || 0);
    const limit = Math.min(PAGE_LIMIT, Math.max(1, parseInt(params.get('limit') || '200', 10) || 200));
    let entries;
    try {
      entries = await this.ctx.library.list(where.real);
    } catch (e) {
      if (e.status) throw new HttpError(e.status, e.message);
      throw new HttpError(404, 'Folder cannot be read');
    }
    const { library, settings } = this.ctx;
    library.startRun(where.real, entries, settings.thumbSize);
    sendJson(res, 200, {
      path: where.real,
      root: where.rootReal,
      parent: where.real === where.rootReal ? null : path.dirname(where.real),
      total: entries.length,
      offset,
      entries: await library.describe(entries.slice(offset, offset + limit)),
      progress: library.progress(),
    });
    return 200;
  }

  async getThumb(res, params, size) {
    const where = await this.resolveParam(params);
    const index = params.has('index') ? parseInt(params.get('index'), 10) : null;
    if (index !== null && !(index >= 0 && index < 100000)) throw new HttpError(400, 'Invalid index');
    // A page that goes away (a tile scrolled out of view) no longer wants
    // the thumbnail: if nothing else does, it is not made.
    const left = new AbortController();
    res.once('close', () => { if (!res.writableFinished) left.abort(); });
    const result = await this.ctx.library.thumbnail(where.real, size, { urgent: true, page: index, signal: left.signal });
    if (left.signal.aborted) return GONE;
    if (result.vanished) throw new HttpError(404, 'No such file');
    if (result.busy) throw new HttpError(503, 'Server is busy');
    if (result.file) {
      let data;
      try {
        data = await fs.promises.readFile(result.file);
      } catch {
        throw new HttpError(404, 'Thumbnail vanished');
      }
      send(res, 200, data, 'image/jpeg', { 'Cache-Control': 'private, max-age=3600' });
      return 200;
    }
    let st = null;
    try { st = fs.statSync(toFs(where.real)); } catch { /* gone */ }
    const kind = st && st.isDirectory() ? 'folder' : await this.ctx.library.kindOfFile(where.real);
    const label = kind === 'folder' ? '' : (path.extname(where.real).slice(1).toUpperCase() || 'FILE');
    send(res, 200, placeholderSvg(kind, label), 'image/svg+xml', { 'X-Trovia-Placeholder': headerText(result.reason || 'none') });
    return 200;
  }

  // A library file's bytes, whole or a range of them; `download` asks the
  // browser to save it under its name.
  async getFile(req, res, params) {
    const where = await this.resolveParam(params);
    let opened;
    try {
      opened = await openLibraryFile(this.ctx.roots, where.real);
    } catch (e) {
      if (e instanceof FileError) throw new HttpError(e.status, e.message);
      throw e;
    }
    let mime = null;
    try {
      mime = (await this.ctx.library.factsOfOpen(where.real, opened)).mime;
    } catch (e) {
      await opened.fh.close().catch(() => {});
      throw e;
    }
    const download = params.has('download') ? path.basename(where.real) : null;
    return sendFile(req, res, opened, { mime, download, idleMs: this.ctx.streamIdleMs });
  }

  async getMinfo(res, params) {
    const where = await this.resolveParam(params);
    const index = Math.max(0, parseInt(params.get('index') || '0', 10) || 0);
    const reply = await this.ctx.library.aliases.with(where.real, async (named) => {
      const answer = await this.ctx.agent.request(CMD.MINFO, minfoArgs(named, index), { urgent: true });
      // The facts name the file, not its alias.
      if (named !== where.real) renameInfo(answer.res, where.real, path.basename(where.real, path.extname(where.real)));
      return answer;
    });
    if (reply.busy) throw new HttpError(503, 'Server is busy');
    // What the server itself reads from the content: its type, and for
    // video and music the duration and tags.
    const facts = await this.ctx.library.factsOf(where.real);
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

  async getAbout(res) {
    const { agent } = this.ctx;
    const [help, sysinfo] = await Promise.all([
      agent.request(CMD.HELP, undefined, { urgent: true }),
      agent.request(CMD.SYSINFO, undefined, { urgent: true }),
    ]);
    sendJson(res, 200, {
      ...this.ctx.info(),
      commands: help.res ?? null,
      sysinfo: sysinfo.res ?? null,
      sysinfoError: sysinfo.err ?? null,
    });
    return 200;
  }

  prefs() {
    const { settings } = this.ctx;
    const info = this.ctx.info();
    return {
      folders: settings.folders,
      thumbSize: settings.thumbSize,
      httpPort: settings.httpPort,
      userName: info.userName,
      runUser: recordedRunUser(),
    };
  }

  async postPrefs(res, body) {
    const { settings, roots, log } = this.ctx;
    if (!body || !Array.isArray(body.folders) || body.folders.length > 100) throw new HttpError(400, 'folders must be a list');
    const folders = [];
    for (const f of body.folders) {
      if (typeof f !== 'string' || !path.isAbsolute(f) || f.includes('\0')) throw new HttpError(400, `Not an absolute path: ${f}`);
      let st;
      try { st = fs.statSync(f); } catch { throw new HttpError(400, `No such folder: ${f}`); }
      if (!st.isDirectory()) throw new HttpError(400, `Not a folder: ${f}`);
      folders.push(path.resolve(f));
    }
    // Saved first: the library changes only once the change will last.
    try {
      settings.update({ folders });
    } catch (e) {
      log.error(`Settings not saved: ${e.message}`);
      throw new HttpError(500, `The preferences cannot be saved: ${e.code || e.message}`);
    }
    roots.set(settings.folders);
    log.info(`Library folders: ${settings.folders.join(', ') || '(none)'}`);
    sendJson(res, 200, this.prefs());
    return 200;
  }

  // A one-time token that lets a plain browser of this user in: `action`
  // is where the application's private page posts it. `url` names the
  // application's own way to open it (the pages hand it to the application,
  // which never puts the token or the browser's host name on a command line).
  postBrowserLink(res) {
    sendJson(res, 200, {
      action: `http://${this.browserHost()}${LINK_PATH}`,
      token: this.ctx.access.newLink(),
      url: `http://127.0.0.1:${this.port}${LINK_PATH}`,
    });
    return 200;
  }

  async postRunUser(res, body) {
    const userName = body && body.userName;
    if (typeof userName !== 'string' || !/^[A-Za-z0-9._][A-Za-z0-9._-]{0,31}$/.test(userName)) {
      throw new HttpError(400, 'Invalid user name');
    }
    const reply = await this.ctx.agent.request(CMD.HELPER, setRunUserArgs(userName), { urgent: true });
    this.ctx.log.info(`setRunUser ${userName}: ${reply.err || 'sent'}`);
    sendJson(res, 200, { sent: reply.res === true, available: !isNotFound(reply), error: reply.err ?? null });
    return 200;
  }
}

function readBody(req, limit) {
  const declared = Number(req.headers['content-length']);
  if (declared > limit) return Promise.reject(new HttpError(413, 'Body too large'));
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) { reject(new HttpError(413, 'Body too large')); req.pause(); return; }
      chunks.push(c);
    });
    req.on('end', () => {
      if (size <= limit) resolve(Buffer.concat(chunks).toString('utf8'));
    });
    req.on('error', reject);
  });
}

async function readJson(req) {
  const text = await readBody(req, MAX_BODY);
  try { return JSON.parse(text); } catch { throw new HttpError(400, 'Invalid JSON'); }
}

module.exports = { Web, checkUrlPath, placeholderSvg, HttpError };
