'use strict';
// Who may use the server: only its own user. Every request carries the
// user's secret in the X-Trovia-Key header (the desktop application adds
// it to each request for the server's origin), or a session cookie that a
// plain browser got by trading a one-time link.
//
// The secret is 256 random bits, hex-encoded, in
// <data folder>/private/access-key: a 0600 file in a 0700 folder, both the
// user's, opened without following links. It is made on the first start and
// kept, so a server that stays running after the application quits still
// matches what the next application reads.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const KEY_HEADER = 'x-trovia-key';
const COOKIE = 'trovia_session';
const LINK_PATH = '/open';
// A one-time link is good for this long, and this many may wait at once.
const LINK_TTL_MS = 2 * 60 * 1000;
const MAX_LINKS = 16;
// Browser sessions kept; the oldest goes first.
const MAX_SESSIONS = 64;

function secretDir(dataDir) { return path.join(dataDir, 'private'); }
function secretFile(dataDir) { return path.join(secretDir(dataDir), 'access-key'); }

const SECRET_FORM = /^[0-9a-f]{64}$/;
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

// Reads the secret, or null when there is none worth keeping: missing,
// malformed, not a plain file of ours, or readable by others (it may have
// been seen, so a new one is made).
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
    return SECRET_FORM.test(text) ? text : null;
  } finally {
    fs.closeSync(fd);
  }
}

// The user's secret, made when there is none. A new one is written to a
// private temporary file and moved into place, so a reader never sees a
// part of it.
function loadSecret(dataDir) {
  const dir = secretDir(dataDir);
  ensurePrivateDir(dir);
  const file = secretFile(dataDir);
  const found = readSecret(file);
  if (found) return found;
  const secret = crypto.randomBytes(32).toString('hex');
  const temp = path.join(dir, `.access-key.${process.pid}.${crypto.randomBytes(4).toString('hex')}`);
  const fd = fs.openSync(temp, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | NOFOLLOW, 0o600);
  try {
    fs.writeSync(fd, `${secret}\n`);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  try {
    // A link never replaces a secret that another server made meanwhile.
    try {
      fs.linkSync(temp, file);
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
      const other = readSecret(file);
      if (other) return other;
      fs.renameSync(temp, file);
    }
  } finally {
    fs.rmSync(temp, { force: true });
  }
  return secret;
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
  constructor(secret) {
    this.secret = secret;
    this.links = new Map(); // token -> expiry time
    this.sessions = new Set();
  }

  // True when the request carries the secret or a live browser session.
  allows(req) {
    const key = req.headers[KEY_HEADER];
    if (typeof key === 'string' && sameText(key, this.secret)) return true;
    const session = cookieValue(req.headers.cookie, COOKIE);
    if (!session) return false;
    for (const s of this.sessions) if (sameText(s, session)) return true;
    return false;
  }

  // A new one-time link path for a plain browser.
  newLink() {
    const now = Date.now();
    for (const [token, until] of this.links) if (until < now) this.links.delete(token);
    while (this.links.size >= MAX_LINKS) this.links.delete(this.links.keys().next().value);
    const token = crypto.randomBytes(32).toString('hex');
    this.links.set(token, now + LINK_TTL_MS);
    return `${LINK_PATH}?once=${token}`;
  }

  // Trades a one-time link for a session: the cookie to set, or null when
  // the link is unknown, used or stale. The link is forgotten either way.
  trade(token) {
    if (typeof token !== 'string' || !SECRET_FORM.test(token)) return null;
    const until = this.links.get(token);
    this.links.delete(token);
    if (until === undefined || until < Date.now()) return null;
    if (this.sessions.size >= MAX_SESSIONS) this.sessions.delete(this.sessions.values().next().value);
    const session = crypto.randomBytes(32).toString('hex');
    this.sessions.add(session);
    return `${COOKIE}=${session}; Path=/; HttpOnly; SameSite=Strict`;
  }
}

module.exports = { Access, loadSecret, secretFile, KEY_HEADER, COOKIE, LINK_PATH };
