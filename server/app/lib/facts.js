'use strict';
// The facts read from files' content (media.js), remembered across
// restarts so that a file is read once while it stays the same: the key
// names the file's path, size, modification time and inode. The record is
// bounded in entries and in bytes: past either the ones used least
// recently go (see record.js). Facts come from files anyone may have made,
// so only the known fields, of their types and cut to their lengths, are
// kept, on the way in and when the record is read back. A record of
// another version is dropped: the facts are read again.

const crypto = require('node:crypto');
const { KeptMap } = require('./record');
const { toFs } = require('./fsname');

// Raised whenever what media.js reads changes.
const VERSION = 3;
// The record's bounds: its file, and one file's facts in it.
const MAX_BYTES = 3 * 1048576;
const MAX_ENTRY_BYTES = 2048;
// The longest tag kept, in characters, and the longest type.
const MAX_TAG = 200;
const MAX_MIME = 64;

const KINDS = new Set(['image', 'pdf', 'video', 'audio']);
const TAGS = ['title', 'artist', 'album', 'albumArtist', 'track', 'date', 'genre', 'comment'];
// Short texts of the probe's: the container and the streams' codecs.
const MAX_NAME = 32;
const MAX_TRACKS = 16;
// A type and its parameters ("audio/ogg; codecs=opus"), printable ASCII.
const MIME = /^[a-z]+\/[a-z0-9][\x20-\x7e]*$/;

function factsKey(real, st) {
  return crypto.createHash('sha1').update(toFs(real))
    .update(`\0${st.size}\0${st.mtimeMs}\0${st.ino}`).digest('hex');
}

function cleanMime(m) {
  return typeof m === 'string' && m.length <= MAX_MIME && MIME.test(m) ? m : null;
}

const offsetOk = (n) => Number.isSafeInteger(n) && n >= 0;

// The facts as they are kept: the known fields of their types, tags cut
// to MAX_TAG characters; null for what is no facts at all.
function cleanFacts(f) {
  if (!f || typeof f !== 'object' || Array.isArray(f)) return null;
  const out = { kind: KINDS.has(f.kind) ? f.kind : null, mime: cleanMime(f.mime) };
  if (Number.isFinite(f.duration) && f.duration >= 0) out.duration = f.duration;
  for (const k of TAGS) if (typeof f[k] === 'string' && f[k]) out[k] = f[k].slice(0, MAX_TAG);
  for (const k of ['truncated', 'incomplete']) if (f[k] === true) out[k] = true;
  for (const k of ['width', 'height', 'rotation']) if (Number.isSafeInteger(f[k]) && Math.abs(f[k]) <= 1000000) out[k] = f[k];
  if (Number.isFinite(f.fps) && f.fps > 0 && f.fps < 10000) out.fps = f.fps;
  const name = (v) => (typeof v === 'string' && v.length <= MAX_NAME && /^[\x21-\x7e]+$/.test(v) ? v : null);
  if (name(f.container)) out.container = f.container;
  if (Array.isArray(f.codecs)) out.codecs = f.codecs.slice(0, MAX_TRACKS).map(name).filter(Boolean);
  for (const k of ['audioTracks', 'subtitleTracks']) {
    if (Array.isArray(f[k])) out[k] = f[k].slice(0, MAX_TRACKS).map((t) => ({ codec: name(t && t.codec), language: name(t && t.language) }));
  }
  const c = f.cover;
  if (c && typeof c === 'object' && offsetOk(c.offset) && offsetOk(c.length) && c.length > 0) {
    out.cover = { offset: c.offset, length: c.length, mime: cleanMime(c.mime) };
  } else if (c && typeof c === 'object' && c.probe === true) {
    // The probe writes this cover itself, from the file.
    out.cover = { probe: true, mime: name(c.mime) };
  }
  return out;
}

class FactsCache extends KeptMap {
  constructor({ file, limit = 20000, maxBytes = MAX_BYTES, log = null, delayMs = 1000 }) {
    super({
      file, limit, maxBytes, maxEntryBytes: MAX_ENTRY_BYTES, log, delayMs, version: VERSION, touch: true, what: 'Facts record',
      // Stored as [key, facts].
      encode: (facts) => [facts],
      decode: ([facts]) => cleanFacts(facts),
    });
  }

  set(key, facts) {
    return super.set(key, cleanFacts(facts) || { kind: null, mime: null });
  }
}

module.exports = { FactsCache, factsKey, cleanFacts, VERSION, MAX_TAG };
