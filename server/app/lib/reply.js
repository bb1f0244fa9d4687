'use strict';
// What every handler answers with: errors that carry their HTTP status,
// the headers every answer has, and the reading of request bodies.

// Every answer that is not one of the pages may do nothing in a browser:
// no script, style, image or frame of it is loaded, were it ever opened as
// a document (the placeholder SVG, a JSON answer).
const NOTHING = "default-src 'none'";

// Answers without a body.
const EMPTY = { 'Content-Length': 0, 'Cache-Control': 'no-store', 'Content-Security-Policy': NOTHING };

const MAX_BODY = 64 * 1024;

class HttpError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

// A text as a header value: printable ASCII only.
function headerText(text) {
  return String(text).replace(/[^\x20-\x7e]/g, '?').slice(0, 200);
}

function send(res, status, body, type, extra = {}) {
  const data = Buffer.isBuffer(body) ? body : Buffer.from(String(body));
  res.writeHead(status, {
    'Content-Type': type,
    'Content-Length': data.length,
    'X-Content-Type-Options': 'nosniff',
    'Cache-Control': 'no-store',
    'Content-Security-Policy': NOTHING,
    ...extra,
  });
  res.end(res.req.method === 'HEAD' ? undefined : data);
}

function sendJson(res, status, value) {
  send(res, status, JSON.stringify(value), 'application/json; charset=utf-8');
}

function readBody(req, limit) {
  const declared = Number(req.headers['content-length']);
  if (declared > limit) return Promise.reject(new HttpError(413, 'Body too large'));
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) { reject(new HttpError(413, 'Body too large')); req.pause(); return; }
      chunks.push(c);
    });
    req.on('end', () => {
      if (size <= limit) resolve(Buffer.concat(chunks).toString('utf8'));
    });
    req.on('error', reject);
  });
}

async function readJson(req) {
  const text = await readBody(req, MAX_BODY);
  try { return JSON.parse(text); } catch { throw new HttpError(400, 'Invalid JSON'); }
}

module.exports = { NOTHING, EMPTY, HttpError, headerText, send, sendJson, readBody, readJson };
