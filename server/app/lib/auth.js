'use strict';
// Who may use the server: only its own user. Every request carries the
// user's secret in the X-Trovia-Key header (the desktop application adds
// it to each request for the server's origin), or a session cookie that a
// plain browser got by trading a one-time token.
//
// The secret is 256 random bits, hex-encoded, in
// <data folder>/private/access-key: a 0600 file in a 0700 folder, both the
// user's, opened without following links. Each start makes a new one
// before the pid file appears (the application reads it after), and a clean
// stop removes it, so a secret that leaked is good for one run at most.
//
// A plain browser reaches the server under a host name of its own,
// trovia-<128 random bits>.localhost (browsers resolve every name under
// localhost to the loopback address), made anew at each start. Cookies
// carry no port, so a cookie of 127.0.0.1 reaches every program listening on
// any local port; a cookie of this name reaches only pages of this name,
// which nobody else knows: the name is handed only to the user (through a
// private page file) and never written where another account can read it.
// Sessions live SESSION_TTL_MS and end with the server (they are kept in
// memory only).

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { writeAtomic } = require('./atomicfile');
const C = require('./contract');

const KEY_HEADER = C.KEY_HEADER.toLowerCase();
const COOKIE = 'trovia_session';
const LINK_PATH = '/open';
// A one-time token is good for this long, and this many may wait at once.
const LINK_TTL_MS = 2 * 60 * 1000;
const MAX_LINKS = 16;
// Browser sessions: their lifetime, and how many are kept (the oldest goes first).
const SESSION_TTL_MS = 12 * 60 * 60 * 1000;
const MAX_SESSIONS = 64;

function secretDir(dataDir) { return path.join(dataDir, C.PRIVATE_FOLDER); }
function secretFile(dataDir) { return path.join(secretDir(dataDir), C.ACCESS_KEY_FILE); }

const TOKEN_FORM = /^[0-9a-f]{64}$/;
const NOFOLLOW = fs.constants.O_NOFOLLOW;

// The private folder: made 0700 when absent; refused when it is a link or
// someone else's; narrowed to 0700 when it is ours but open to others.
function ensurePrivateDir(dir) {
  fs.mkdirSync(path.dirname(dir), { recursive: true });
  try {
    fs.mkdirSync(dir, { mode: 0o700 });
  } catch (e) {
    if (e.code !== 'EEXIST') throw e;
  }
  const st = fs.lstatSync(dir);
  if (!st.isDirectory()) throw new Error(`${dir} must be a folder, not a link or a file`);
  if (st.uid !== process.getuid()) throw new Error(`${dir} belongs to another account (uid ${st.uid})`);
  if ((st.mode & 0o777) !== 0o700) fs.chmodSync(dir, 0o700);
}

// Writes `text` as `name` in the private folder `dir`: a 0600 file,
// written whole or not at all.
function writePrivate(dir, name, text) {
  writeAtomic(path.join(dir, name), text, 0o600);
}

// Reads the secret file, or null when it is missing, malformed or not a
// plain file of ours.
function readSecret(file) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | NOFOLLOW);
  } catch (e) {
    if (e.code === 'ENOENT' || e.code === 'ELOOP') return null;
    throw e;
  }
  try {
    const st = fs.fstatSync(fd);
    if (!st.isFile() || st.uid !== process.getuid() || (st.mode & 0o077) !== 0) return null;
    const text = fs.readFileSync(fd, 'utf8').trim();
    return TOKEN_FORM.test(text) ? text : null;
  } finally {
    fs.closeSync(fd);
  }
}

// A new secret for this run, written in place of any earlier one.
function newSecret(dataDir) {
  const dir = secretDir(dataDir);
  ensurePrivateDir(dir);
  const secret = crypto.randomBytes(32).toString('hex');
  writePrivate(dir, C.ACCESS_KEY_FILE, `${secret}\n`);
  return secret;
}

// Removes the secret file at stop, unless another server of this user has
// put its own there meanwhile.
function removeSecret(dataDir, secret) {
  const file = secretFile(dataDir);
  try {
    if (readSecret(file) === secret) fs.unlinkSync(file);
  } catch { /* gone already */ }
}

function sameText(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

function cookieValue(header, name) {
  if (typeof header !== 'string') return null;
  for (const part of header.split(';')) {
    const i = part.indexOf('=');
    if (i > 0 && part.slice(0, i).trim() === name) return part.slice(i + 1).trim();
  }
  return null;
}

class Access {
  constructor(secret, { sessionTtlMs = SESSION_TTL_MS } = {}) {
    this.secret = secret;
    this.sessionTtlMs = sessionTtlMs;
    this.browserHost = `trovia-${crypto.randomBytes(16).toString('hex')}.localhost`;
    this.links = new Map(); // token -> expiry time
    this.sessions = new Map(); // session -> expiry time
  }

  // True when the request carries the secret, or a live browser session
  // on the browser's own host name (`browser`).
  allows(req, browser) {
    const key = req.headers[KEY_HEADER];
    if (typeof key === 'string' && sameText(key, this.secret)) return true;
    return browser && this.hasSession(req);
  }

  hasSession(req) {
    const session = cookieValue(req.headers.cookie, COOKIE);
    if (!session || !TOKEN_FORM.test(session)) return false;
    const now = Date.now();
    for (const [s, until] of this.sessions) {
      if (until < now) this.sessions.delete(s);
      else if (sameText(s, session)) return true;
    }
    return false;
  }

  // A new one-time token for a plain browser.
  newLink() {
    const now = Date.now();
    for (const [token, until] of this.links) if (until < now) this.links.delete(token);
    while (this.links.size >= MAX_LINKS) this.links.delete(this.links.keys().next().value);
    const token = crypto.randomBytes(32).toString('hex');
    this.links.set(token, now + LINK_TTL_MS);
    return token;
  }

  // Trades a one-time token for a session: the cookie to set, or null when
  // the token is unknown, used or stale. The token is forgotten either way.
  trade(token) {
    if (typeof token !== 'string' || !TOKEN_FORM.test(token)) return null;
    const until = this.links.get(token);
    this.links.delete(token);
    if (until === undefined || until < Date.now()) return null;
    if (this.sessions.size >= MAX_SESSIONS) this.sessions.delete(this.sessions.keys().next().value);
    const session = crypto.randomBytes(32).toString('hex');
    this.sessions.set(session, Date.now() + this.sessionTtlMs);
    const maxAge = Math.max(1, Math.floor(this.sessionTtlMs / 1000));
    return `${COOKIE}=${session}; Path=/; Max-Age=${maxAge}; HttpOnly; SameSite=Strict`;
  }
}

module.exports = {
  Access, newSecret, removeSecret, secretFile, secretDir, ensurePrivateDir, writePrivate,
  KEY_HEADER, COOKIE, LINK_PATH, SESSION_TTL_MS,
};
