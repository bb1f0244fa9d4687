'use strict';
// The facts read from files' content (media.js, the probe, the agent's
// picture facts), as they are kept in the index while the file stays the
// same; outside it the key names the file's path, size, modification time
// and inode. Facts come from files anyone may have made, so only the known
// fields, of their types and cut to their lengths, are kept.

const crypto = require('node:crypto');
const { toFs } = require('./fsname');

// Raised whenever what media.js reads changes.
const VERSION = 3;
// A file changed more recently than this may still be being written: its
// time need not change with each write (the clock moves by ticks), so what
// is read of it then may be kept under its final version.
const SETTLING_MS = 1500;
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

// When a photo was taken, from the agent's "2026-01-02T14:05:09" (the
// camera's clock, taken as local time) or with its offset
// ("...+02:00"), in ms since the epoch; null for anything else.
function takenMs(v) {
  if (typeof v !== 'string' || !/^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([+-][0-9]{2}:[0-9]{2})?$/.test(v)) return null;
  const ms = Date.parse(v);
  return Number.isFinite(ms) ? ms : null;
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
  // `measured`: the agent has read a picture's own facts (its size, when
  // it was taken).
  for (const k of ['truncated', 'incomplete', 'measured']) if (f[k] === true) out[k] = true;
  for (const k of ['width', 'height', 'rotation']) if (Number.isSafeInteger(f[k]) && Math.abs(f[k]) <= 1000000) out[k] = f[k];
  if (Number.isFinite(f.fps) && f.fps > 0 && f.fps < 10000) out.fps = f.fps;
  if (Number.isSafeInteger(f.taken) && Math.abs(f.taken) < 8.64e15) out.taken = f.taken;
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

module.exports = { factsKey, cleanFacts, takenMs, VERSION, MAX_TAG, SETTLING_MS };
