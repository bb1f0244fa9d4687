'use strict';
// The pages under /face/: files of the face folder, as they are.

const fs = require('node:fs');
const path = require('node:path');
const { HttpError, send } = require('../reply');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png',
  '.jpg': 'image/jpeg', '.ico': 'image/x-icon', '.json': 'application/json; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
};

const { PAGE_POLICY } = require('./page_policy');

// Answers the file `rel` of `faceDir` (a path already checked to hold no
// "." or ".." segment).
async function serveFace(faceDir, res, rel) {
  const file = path.join(faceDir, rel);
  if (!file.startsWith(faceDir + path.sep)) throw new HttpError(400, 'Invalid URL path');
  let data;
  try {
    data = await fs.promises.readFile(file);
  } catch {
    throw new HttpError(404, 'Not found');
  }
  const type = TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream';
  const extra = { 'Cache-Control': 'no-cache' };
  if (type.startsWith('text/html')) {
    extra['Content-Security-Policy'] = PAGE_POLICY;
  }
  send(res, 200, data, type, extra);
  return 200;
}

module.exports = { serveFace };
