'use strict';
// A library file converted for playing, from a given time on: for what the
// page's engine cannot play as it is (see transcode.js).

const path = require('node:path');
const { PathError } = require('../safepath');
const { openLibraryFile, FileError } = require('../filesend');
const { Transcoder, ConvertError } = require('../transcode');
const { HttpError } = require('../reply');

// The latest start a request may ask for (a film is far shorter).
const MAX_START = 7 * 24 * 3600;

function streamRoutes(ctx) {
  const transcoder = ctx.transcoder || new Transcoder({ log: ctx.log });

  async function getStream({ req, res, params }) {
    let where;
    try {
      where = await ctx.roots.resolve(params.filePath);
    } catch (e) {
      if (e instanceof PathError) throw new HttpError(e.status, e.message);
      throw e;
    }
    const t = params.has('t') ? Number(params.get('t')) : 0;
    if (!(Number.isFinite(t) && t >= 0 && t <= MAX_START)) throw new HttpError(400, 'Invalid start time');
    let opened;
    try {
      opened = await openLibraryFile(ctx.roots, where.real);
    } catch (e) {
      if (e instanceof FileError) throw new HttpError(e.status, e.message);
      throw e;
    }
    try {
      return await transcoder.stream(req, res, opened, { start: t, name: path.basename(where.real) });
    } catch (e) {
      if (e instanceof ConvertError) throw new HttpError(e.status, e.message);
      throw e;
    }
  }

  return { 'GET /api/stream': getStream };
}

module.exports = { streamRoutes };
