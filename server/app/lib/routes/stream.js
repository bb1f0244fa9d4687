'use strict';
// A library file converted for playing, from a given time on, for what the
// page's engine cannot play as it is; its sound tracks and subtitles (see
// transcode.js).

const fs = require('node:fs');
const path = require('node:path');
const { PathError } = require('../safepath');
const { openLibraryFile, FileError } = require('../filesend');
const { Transcoder, ConvertError, tracksOf, sendSubtitles } = require('../transcode');
const { toFs, fromFs } = require('../fsname');
const { HttpError, sendJson } = require('../reply');

// The latest start a request may ask for (a film is far shorter).
const MAX_START = 7 * 24 * 3600;
// Tracks a file may have, as far as a request may name them.
const MAX_TRACK = 255;
// Subtitle files beside a video: "Film.srt", "Film.en.srt", "Film.eng.vtt".
const SUBTITLE_FILE = /^\.(?:([a-z]{2,3}(?:-[A-Za-z]{2,4})?)\.)?(srt|vtt)$/i;

function streamRoutes(ctx) {
  const transcoder = ctx.transcoder || new Transcoder({ log: ctx.log });

  async function resolved(filePath) {
    try {
      return await ctx.roots.resolve(filePath);
    } catch (e) {
      if (e instanceof PathError) throw new HttpError(e.status, e.message);
      throw e;
    }
  }

  async function opened(real) {
    try {
      return await openLibraryFile(ctx.roots, real);
    } catch (e) {
      if (e instanceof FileError) throw new HttpError(e.status, e.message);
      throw e;
    }
  }

  function number(params, name, max, fallback) {
    if (!params.has(name)) return fallback;
    const v = Number(params.get(name));
    if (!(Number.isFinite(v) && v >= 0 && v <= max)) throw new HttpError(400, `Invalid ${name}`);
    return v;
  }

  async function converting(promise) {
    try {
      return await promise;
    } catch (e) {
      if (e instanceof ConvertError) throw new HttpError(e.status, e.message);
      throw e;
    }
  }

  async function getStream({ req, res, params }) {
    const where = await resolved(params.filePath);
    const start = number(params, 't', MAX_START, 0);
    const audioTrack = Math.floor(number(params, 'a', MAX_TRACK, 0));
    const file = await opened(where.real);
    return converting(transcoder.stream(req, res, file, { start, audioTrack, name: path.basename(where.real) }));
  }

  // The subtitle files beside a video, by the video's name.
  async function subtitleFilesBeside(real) {
    const dir = path.dirname(real);
    const stem = path.basename(real, path.extname(real));
    let names;
    try {
      names = await fs.promises.readdir(toFs(dir), { encoding: 'buffer' });
    } catch {
      return [];
    }
    const found = [];
    for (const raw of names) {
      const name = fromFs(raw);
      if (!name.startsWith(stem) || name === path.basename(real)) continue;
      const m = SUBTITLE_FILE.exec(name.slice(stem.length));
      if (m && found.length < 32) found.push({ path: path.join(dir, name), name, language: m[1] ? m[1].toLowerCase() : null });
    }
    return found.sort((a, b) => a.name.localeCompare(b.name));
  }

  async function getTracks({ res, params }) {
    const where = await resolved(params.filePath);
    const file = await opened(where.real);
    let tracks;
    try {
      tracks = await tracksOf(transcoder, file);
    } finally {
      await file.fh.close().catch(() => {});
    }
    sendJson(res, 200, { ...tracks, files: await subtitleFilesBeside(where.real) });
    return 200;
  }

  // `path` the video with `track` its subtitle track, or `path` a
  // subtitle file beside it; from `t` seconds on.
  async function getSubtitles({ res, params }) {
    const where = await resolved(params.filePath);
    const start = number(params, 't', MAX_START, 0);
    const track = params.has('track') ? Math.floor(number(params, 'track', MAX_TRACK, 0)) : null;
    if (track === null && !SUBTITLE_FILE.test(path.extname(where.real))) throw new HttpError(400, 'Not a subtitle file');
    const file = await opened(where.real);
    return converting(sendSubtitles(transcoder, res, file, { track, start }));
  }

  return { 'GET /api/stream': getStream, 'GET /api/tracks': getTracks, 'GET /api/subtitles': getSubtitles };
}

module.exports = { streamRoutes };
