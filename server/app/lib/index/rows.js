'use strict';
// Between the index's rows and what the server says of a file: the
// columns a file's facts fill, and a row as an entry of a listing.

const path = require('node:path');
const { fold } = require('./fold');
const { text } = require('./db');

// What the views filter by (`kind=` of the requests): a file's kind as the
// page groups it.
const CATEGORY = { image: 'photo', video: 'video', audio: 'music', pdf: 'document' };
const DOCUMENT_EXTS = new Set(['txt', 'md', 'rtf', 'doc', 'docx', 'odt', 'ods', 'odp', 'xls', 'xlsx', 'ppt', 'pptx',
  'epub', 'csv', 'tex', 'djvu', 'xps', 'pages', 'numbers', 'key']);
const CATEGORIES = new Set(['photo', 'video', 'music', 'document']);
const UNKNOWN_ARTIST = 'Unknown Artist';

// The fields of a file's facts that listings carry.
const LISTED_FACTS = ['mime', 'duration', 'title', 'artist', 'album', 'albumArtist', 'truncated',
  'width', 'height', 'track', 'date', 'genre'];

function categoryOf(kind, name) {
  if (CATEGORY[kind]) return CATEGORY[kind];
  if (kind === 'file' && DOCUMENT_EXTS.has(path.extname(name).slice(1).toLowerCase())) return 'document';
  return null;
}

// "3", "3/12" -> 3; null for anything else.
function leadingNumber(v) {
  const m = /^\s*([0-9]{1,6})/.exec(typeof v === 'string' ? v : v == null ? '' : String(v));
  return m ? Number(m[1]) : null;
}

// The columns of the index that `facts` (cleaned, see facts.js) fill for
// the file `name` whose kind by name is `byName`.
function factsColumns(facts, name, byName) {
  const kind = (facts && facts.kind) || (byName === 'image' ? 'image' : 'file');
  const f = facts || {};
  const albumArtist = f.albumArtist || null;
  const artist = f.artist || null;
  const year = leadingNumber(f.date);
  return {
    facts: JSON.stringify(f),
    kind,
    cat: categoryOf(kind, name),
    taken: Number.isSafeInteger(f.taken) ? f.taken : null,
    width: f.width ?? null,
    height: f.height ?? null,
    duration: f.duration ?? null,
    title: f.title || null,
    artist,
    album: f.album || null,
    albumArtist,
    who: kind === 'audio' ? (albumArtist || artist || UNKNOWN_ARTIST) : null,
    track: leadingNumber(f.track),
    disc: leadingNumber(f.disc),
    year: year && year >= 1000 && year <= 9999 ? year : null,
    genre: f.genre || null,
    tagfold: [f.title, f.artist, f.album, f.albumArtist].filter(Boolean).map(fold).join('\n') || null,
    cover: f.cover ? 1 : 0,
  };
}

// A row of the index (with its folder's path) as an entry of a listing.
function entryOf(row, folder) {
  const name = text(row.name);
  const out = {
    name,
    path: path.join(folder, name),
    kind: row.isdir ? 'folder' : row.kind,
    size: row.isdir || row.size === null ? null : row.size,
    mtime: row.mtime === null ? null : Math.floor(row.mtime),
  };
  if (!row.isdir) {
    if (row.facts) {
      let facts = null;
      try { facts = JSON.parse(row.facts); } catch { /* written by us; never */ }
      if (facts) for (const k of LISTED_FACTS) if (facts[k] !== undefined) out[k] = facts[k];
    }
    if (row.width !== null) out.width = row.width;
    if (row.height !== null) out.height = row.height;
    if (row.taken !== null) out.taken = row.taken;
    out.added = row.added;
    // Facts still to read: those a listing waits for (a picture's own
    // size and date come later, without it).
    if ((row.todo && row.facts === null) || row.size === null) out.pending = true;
  }
  return out;
}

// An entry shown with facts the index does not keep (those of the
// fallback reader, for this run only).
function withFacts(entry, facts, byName) {
  const out = { ...entry, kind: factsColumns(facts, entry.name, byName).kind };
  delete out.pending;
  for (const k of LISTED_FACTS) if (facts[k] !== undefined) out[k] = facts[k];
  return out;
}

module.exports = { factsColumns, entryOf, withFacts, categoryOf, CATEGORIES, LISTED_FACTS, UNKNOWN_ARTIST };
