'use strict';
// The library's views from the index: search, timeline, what was added
// last, music by artist and album, and the events that tell pages what
// changed. Parameters are checked here: a bad one is answered 400 with a
// plain message.

const { HttpError, sendJson } = require('../reply');
const { searchWords } = require('../index/fold');
const { CATEGORIES } = require('../index/rows');

const PAGE_LIMIT = 500;
const DEFAULT_LIMIT = 200;
const MAX_TEXT = 500;

function integer(params, name, fallback, min, max) {
  if (!params.has(name)) return fallback;
  const t = params.get(name);
  const n = /^[0-9]{1,9}$/.test(t) ? Number(t) : NaN;
  if (!(n >= min && n <= max)) throw new HttpError(400, `Invalid ${name}: a whole number from ${min} to ${max}`);
  return n;
}

// offset and limit of a page.
function pageParams(params) {
  return {
    offset: integer(params, 'offset', 0, 0, 999999999),
    limit: integer(params, 'limit', DEFAULT_LIMIT, 1, PAGE_LIMIT),
  };
}

function choice(params, name, allowed, fallback) {
  if (!params.has(name) || params.get(name) === '') return fallback;
  const v = params.get(name);
  if (!allowed.includes(v)) throw new HttpError(400, `Invalid ${name}: one of ${allowed.join(', ')}`);
  return v;
}

function kindParam(params, allowed = [...CATEGORIES]) {
  return choice(params, 'kind', allowed, null);
}

function textParam(params, name, required) {
  const v = params.has(name) ? params.get(name) : null;
  if (v === null || v === '') {
    if (required) throw new HttpError(400, `Missing ${name}`);
    return null;
  }
  if (v.length > MAX_TEXT) throw new HttpError(400, `Invalid ${name}: at most ${MAX_TEXT} characters`);
  return v;
}

// `ctx`: the server's context (see web.js), with `index`.
function viewRoutes(ctx) {
  const json = (res, body) => { sendJson(res, 200, body); return 200; };

  function getSearch({ res, params }) {
    const q = textParam(params, 'q', true);
    const words = searchWords(q);
    if (!words.length) throw new HttpError(400, 'Missing q');
    const { offset, limit } = pageParams(params);
    const found = ctx.index.search(words, { cat: kindParam(params), offset, limit });
    return json(res, { q, total: found.total, offset, entries: found.entries });
  }

  function getTimeline({ res, params }) {
    const { offset, limit } = pageParams(params);
    const found = ctx.index.timeline({ cat: kindParam(params, ['photo', 'video']), offset, limit });
    return json(res, { total: found.total, offset, entries: found.entries });
  }

  function getRecent({ res, params }) {
    const { offset, limit } = pageParams(params);
    const found = ctx.index.recent({ offset, limit });
    return json(res, { total: found.total, offset, entries: found.entries });
  }

  function getArtists({ res, params }) {
    const { offset, limit } = pageParams(params);
    const found = ctx.index.artists({ offset, limit });
    return json(res, { total: found.total, offset, entries: found.entries });
  }

  function getAlbums({ res, params }) {
    const { offset, limit } = pageParams(params);
    const found = ctx.index.albums({ artist: textParam(params, 'artist', false), offset, limit });
    return json(res, { total: found.total, offset, entries: found.entries });
  }

  function getAlbum({ res, params }) {
    const album = textParam(params, 'album', true);
    const artist = textParam(params, 'artist', false);
    const found = ctx.index.album({ album, artist });
    return json(res, { album, artist, entries: found.entries });
  }

  async function getEvents({ req, res }) {
    const { events } = ctx.index;
    if (events.full) throw new HttpError(503, 'Too many listeners');
    await events.listen(req, res);
    return 200;
  }

  return {
    'GET /api/search': getSearch,
    'GET /api/timeline': getTimeline,
    'GET /api/recent': getRecent,
    'GET /api/artists': getArtists,
    'GET /api/albums': getAlbums,
    'GET /api/album': getAlbum,
    'GET /api/events': getEvents,
  };
}

module.exports = { viewRoutes, pageParams, choice, kindParam };
