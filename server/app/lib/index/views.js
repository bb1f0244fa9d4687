'use strict';
// The index's pages: a folder sorted and filtered, a search of the whole
// library, the timeline of photos and videos, what was added last, and
// music by artist and album. Each is one query with bound parameters (the
// SQL text depends on the choices, never on what the request says), and
// gives { total, rows } for one page.

const { text } = require('./db');
const { entryOf, UNKNOWN_ARTIST } = require('./rows');

const SORT_COLUMNS = { name: 'e.sortkey', taken: 'e.taken', modified: 'e.mtime', size: 'e.size' };
const ROW = 'e.id, e.name, e.isdir, e.kind, e.size, e.mtime, e.ino, e.added, e.taken, e.width, e.height, e.facts, e.todo';

function page(db, sql, params, offset, limit) {
  return db.all(`${sql} LIMIT ? OFFSET ?`, [...params, limit, offset]);
}

// Rows joined with their folder's path, as entries.
function entries(rows) {
  return rows.map((r) => entryOf(r, text(r.folder)));
}

// The rows of `ids`, in that order.
function rowsOf(db, ids, extra = '', join = '') {
  if (!ids.length) return [];
  const rows = db.all(`SELECT ${ROW}${extra} FROM entries e ${join} WHERE e.id IN (${ids.map(() => '?').join(', ')})`, ids);
  const at = new Map(rows.map((r) => [r.id, r]));
  return ids.map((id) => at.get(id)).filter(Boolean);
}

// One folder's page. Folders first whatever the order; `cat` keeps files
// of that kind only (folders stay). Folders and files are two walks of one
// index each (the page's ids alone, from the index), then the rows.
function folderPage(db, folderId, { sort = 'name', order = 'asc', cat = null, offset = 0, limit = 200 }) {
  const dir = order === 'desc' ? 'DESC' : 'ASC';
  const orderBy = `${SORT_COLUMNS[sort]} ${dir}${sort === 'name' ? '' : `, e.sortkey ${dir}`}, e.name ${dir}`;
  const count = (isdir) => db.get(`SELECT count(*) AS n FROM entries e WHERE e.folder = ? AND e.isdir = ?${!isdir && cat ? ' AND e.cat = ?' : ''}`,
    !isdir && cat ? [folderId, isdir, cat] : [folderId, isdir]).n;
  const folders = count(1);
  const files = count(0);
  const ids = (isdir, from, n) => (n <= 0 ? [] : db.all(`SELECT e.id FROM entries e WHERE e.folder = ? AND e.isdir = ?${
    !isdir && cat ? ' AND e.cat = ?' : ''} ORDER BY ${orderBy} LIMIT ? OFFSET ?`,
  [folderId, isdir, ...(!isdir && cat ? [cat] : []), n, from]).map((r) => r.id));
  const fromFolders = offset < folders ? ids(1, offset, Math.min(limit, folders - offset)) : [];
  const fromFiles = ids(0, Math.max(0, offset - folders), limit - fromFolders.length);
  return { total: folders + files, rows: rowsOf(db, [...fromFolders, ...fromFiles]) };
}

// Files whose name or tags hold every one of `words` (folded): those with
// every word in the name first, then by name.
function search(db, words, { cat = null, offset = 0, limit = 200 }) {
  const where = [`e.isdir = 0`, ...words.map(() => 'instr(e.hay, ?) > 0'), ...(cat ? ['e.cat = ?'] : [])].join(' AND ');
  const params = [...words, ...(cat ? [cat] : [])];
  const inName = words.map(() => 'instr(e.fold, ?) > 0').join(' AND ');
  // One pass: the matches counted and the page taken together.
  const found = db.all(`SELECT e.id, count(*) OVER () AS total FROM entries e WHERE ${where}
    ORDER BY (${inName}) DESC, e.sortkey, e.id LIMIT ? OFFSET ?`, [...params, ...words, limit, offset]);
  const total = found.length ? found[0].total
    : offset === 0 ? 0 : db.get(`SELECT count(*) AS n FROM entries e WHERE ${where}`, params).n;
  const rows = rowsOf(db, found.map((r) => r.id), ', f.path AS folder', 'JOIN folders f ON f.id = e.folder');
  return { total, entries: entries(rows) };
}

// Photos and videos (or one of the two), newest first.
function timeline(db, { cat = null, offset = 0, limit = 200 }) {
  const where = cat ? 'e.cat = ?' : "e.cat IN ('photo', 'video')";
  const params = cat ? [cat] : [];
  const total = db.get(`SELECT count(*) AS n FROM entries e WHERE ${where}`, params).n;
  const rows = page(db, `SELECT ${ROW}, f.path AS folder FROM entries e JOIN folders f ON f.id = e.folder
    WHERE ${where} AND e.taken IS NOT NULL ORDER BY e.taken DESC, e.id DESC`, params, offset, limit);
  return { total, entries: entries(rows) };
}

function recent(db, { offset = 0, limit = 200 }) {
  const total = db.get('SELECT count(*) AS n FROM entries e WHERE e.isdir = 0').n;
  const rows = page(db, `SELECT ${ROW}, f.path AS folder FROM entries e JOIN folders f ON f.id = e.folder
    WHERE e.isdir = 0 ORDER BY e.added DESC, e.id DESC`, [], offset, limit);
  return { total, entries: entries(rows) };
}

const WHO = `coalesce(e.who, '${UNKNOWN_ARTIST}')`;

function artists(db, { offset = 0, limit = 200 }) {
  const total = db.get(`SELECT count(DISTINCT ${WHO}) AS n FROM entries e WHERE e.cat = 'music'`).n;
  const rows = page(db, `SELECT ${WHO} AS artist, count(DISTINCT e.album) AS albums, count(*) AS tracks
    FROM entries e WHERE e.cat = 'music' GROUP BY ${WHO} ORDER BY lower(${WHO}), ${WHO}`, [], offset, limit);
  return { total, entries: rows };
}

// Albums (of one artist when given), each with the path of a track whose
// cover art makes its tile (one with a cover where there is one).
function albums(db, { artist = null, offset = 0, limit = 200 }) {
  const where = `e.cat = 'music' AND e.album IS NOT NULL${artist !== null ? ` AND ${WHO} = ?` : ''}`;
  const params = artist !== null ? [artist] : [];
  const total = db.get(`SELECT count(*) AS n FROM (SELECT 1 FROM entries e WHERE ${where} GROUP BY e.album, ${WHO})`, params).n;
  const rows = page(db, `SELECT e.album AS album, ${WHO} AS artist, max(e.year) AS year, count(*) AS tracks,
      coalesce(min(CASE WHEN e.cover = 1 THEN e.id END), min(e.id)) AS coverId
    FROM entries e WHERE ${where} GROUP BY e.album, ${WHO} ORDER BY lower(e.album), e.album, lower(${WHO})`, params, offset, limit);
  return {
    total,
    entries: rows.map((r) => {
      const c = db.get('SELECT e.name, f.path AS folder FROM entries e JOIN folders f ON f.id = e.folder WHERE e.id = ?', [r.coverId]);
      return { album: r.album, artist: r.artist, year: r.year, tracks: r.tracks, cover: c ? entryOf({ ...c, isdir: 0, size: null, mtime: null }, text(c.folder)).path : null };
    }),
  };
}

// An album's tracks in disc and track order, then by name.
function album(db, { album: name, artist = null }) {
  const where = `e.cat = 'music' AND e.album = ?${artist !== null ? ` AND ${WHO} = ?` : ''}`;
  const rows = db.all(`SELECT ${ROW}, f.path AS folder FROM entries e JOIN folders f ON f.id = e.folder
    WHERE ${where} ORDER BY coalesce(e.disc, 0), coalesce(e.track, 1000000), e.sortkey, e.id LIMIT 2000`,
  artist !== null ? [name, artist] : [name]);
  return { entries: entries(rows) };
}

module.exports = { folderPage, search, timeline, recent, artists, albums, album, SORT_COLUMNS };
