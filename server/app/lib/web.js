'use strict';
// The HTTP side: the pages under /face/ and the JSON and image endpoints
// under /api/ that the pages use. Only the loopback addresses 127.0.0.1 and
// [::1] are listened on; requests, over either, must name this server as
// their host (127.0.0.1, [::1], localhost or the browser's own name of this
// run, so that a foreign web site cannot reach it through a rebound name),
// and changes must come as JSON from the server's own pages. Every request
// must come from the server's own user: it carries the secret or a browser
// session (see auth.js), or it is answered 401 with nothing done.
//
// This module is the gate and the router; the endpoints are in routes/
// (library.js: folders and files; views.js: the index's views and events;
// app.js: the server itself; face.js: the pages), each a table of "METHOD /path" to handler. A handler gets
// { req, res, params, body } and gives the status it answered.

const querystring = require('node:querystring');
const { LINK_PATH } = require('./auth');
const { queryValue } = require('./fsname');
const { EMPTY, HttpError, send, sendJson, readBody, readJson } = require('./reply');
const { LINK_SPENT_PAGE, LINK_OPEN_PAGE } = require('./html');
const { libraryRoutes, GONE } = require('./routes/library');
const { appRoutes } = require('./routes/app');
const { streamRoutes } = require('./routes/stream');
const { viewRoutes } = require('./routes/views');
const { serveFace } = require('./routes/face');
const { Tally } = require('./log');

// The form that carries a one-time token ("once=" and 64 hex digits) is
// far smaller than this.
const MAX_FORM = 1024;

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

class Web {
  // `ctx`: { agent, library, index, roots, settings, log, access, info(),
  // faceDir, streamIdleMs }.
  constructor(ctx) {
    this.ctx = ctx;
    this.port = 0;
    // Set while the server stops: every request is then answered 503.
    this.stopping = false;
    this.routes = new Map(Object.entries({
      ...libraryRoutes(ctx), ...viewRoutes(ctx), ...streamRoutes(ctx), ...appRoutes(ctx, this),
    }));
    // Requests without the user's key or session: anyone's, so counted
    // rather than logged one by one.
    this.unkeyed = new Tally(ctx.log, 'requests without the key');
  }

  browserHost() {
    return `${this.ctx.access.browserHost}:${this.port}`;
  }

  // Made once for the port (it is set once the server listens).
  allowedHosts() {
    if (!this.hosts || this.hosts.port !== this.port) {
      this.hosts = new Set([`127.0.0.1:${this.port}`, `[::1]:${this.port}`, `localhost:${this.port}`, this.browserHost()]);
      this.hosts.port = this.port;
    }
    return this.hosts;
  }

  async handle(req, res) {
    const started = Date.now();
    let status = 500;
    req.proven = false;
    try {
      status = await this.gate(req, res) || await this.route(req, res);
    } catch (e) {
      status = e.status || 500;
      if (status === 500 && !(e instanceof HttpError)) this.ctx.log.error(`${req.method} ${req.url}: ${e.stack || e}`);
      if (!res.headersSent) sendJson(res, status, { error: e instanceof HttpError ? e.message : 'Internal error' });
      else res.destroy();
    }
    // Thumbnails and the many range requests of a player are not logged
    // one by one, nor are the thumbnails a page stopped waiting for (it
    // scrolled on).
    if (!req.proven) {
      this.unkeyed.note(`${req.method} ${req.url} ${status}`);
      return;
    }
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
    if (this.ctx.access.allows(req, browser)) {
      // The connection is the user's: kept when others' are closed.
      req.proven = true;
      this.ctx.conns?.prove(req.socket);
      return 0;
    }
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
      send(res, 401, LINK_SPENT_PAGE, 'text/html; charset=utf-8', headers);
      return 401;
    }
    // The token was the user's: so is the connection.
    req.proven = true;
    this.ctx.conns?.prove(req.socket);
    send(res, 200, LINK_OPEN_PAGE, 'text/html; charset=utf-8', { ...headers, 'Set-Cookie': cookie });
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
      const handler = this.routes.get(`POST ${urlPath}`);
      if (!handler) throw new HttpError(404, 'Not found');
      return handler({ req, res, params, body });
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') throw new HttpError(405, 'Method not allowed');

    if (urlPath === '/' || urlPath === '/face' || urlPath === '/face/') {
      res.writeHead(302, { ...EMPTY, Location: '/face/index.html' }).end();
      return 302;
    }
    if (urlPath.startsWith('/face/')) return serveFace(this.ctx.faceDir, res, urlPath.slice(6));
    const handler = this.routes.get(`GET ${urlPath}`);
    if (!handler) throw new HttpError(404, 'Not found');
    return handler({ req, res, params });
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
}

module.exports = { Web, checkUrlPath, HttpError };
