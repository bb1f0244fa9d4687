'use strict';
// File names are bytes, and not every name is UTF-8 (folders unpacked from
// old archives often hold Latin-1 names). Inside the server a path is a
// JavaScript string in which each byte that is not part of valid UTF-8 is
// kept as a lone surrogate, U+DC80 to U+DCFF. No valid UTF-8 name decodes
// to such a code, so the form never meets the name of another file, and it
// turns back into the very same bytes for the file system. Pages show
// those bytes as \xE9 and send them in URLs as %E9.

const ESCAPED = /[\uDC80-\uDCFF]/;
const strict = new TextDecoder('utf-8', { fatal: true });

// Length and smallest code point of a sequence by its first byte.
function leadOf(b) {
  if (b >= 0xc2 && b <= 0xdf) return [2, 0x80];
  if (b >= 0xe0 && b <= 0xef) return [3, 0x800];
  if (b >= 0xf0 && b <= 0xf4) return [4, 0x10000];
  return [0, 0];
}

function escapeBytes(buf) {
  let out = '';
  for (let i = 0; i < buf.length;) {
    const b = buf[i];
    if (b < 0x80) { out += String.fromCharCode(b); i += 1; continue; }
    const [n, min] = leadOf(b);
    let cp = n ? b & (0xff >> (n + 1)) : -1;
    for (let k = 1; k < n && cp >= 0; k += 1) {
      const c = buf[i + k];
      cp = c !== undefined && (c & 0xc0) === 0x80 ? (cp << 6) | (c & 0x3f) : -1;
    }
    if (cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff)) {
      out += String.fromCodePoint(cp);
      i += n;
    } else {
      out += String.fromCharCode(0xdc00 + b);
      i += 1;
    }
  }
  return out;
}

// A name or path as the file system gave it (a Buffer) in the server's form.
function fromFs(buf) {
  try { return strict.decode(buf); } catch { return escapeBytes(buf); }
}

// The server's form back to what the file system takes: the string itself
// when it is plain UTF-8, else the original bytes.
function toFs(text) {
  if (!ESCAPED.test(text)) return text;
  const parts = [];
  for (const ch of text) {
    const c = ch.charCodeAt(0);
    parts.push(ch.length === 1 && c >= 0xdc80 && c <= 0xdcff ? Buffer.from([c - 0xdc00]) : Buffer.from(ch, 'utf8'));
  }
  return Buffer.concat(parts);
}

function hasEscapes(text) { return ESCAPED.test(text); }

// True when the text is in the server's form: it holds no lone surrogate
// but the escaped bytes, so it stands for exactly one name.
function isCanonical(text) {
  const bytes = toFs(text);
  return fromFs(Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes, 'utf8')) === text;
}

// The name as a person reads it: escaped bytes as \xE9.
function shown(text) {
  return text.replace(/[\uDC80-\uDCFF]/g, (c) => `\\x${(c.charCodeAt(0) - 0xdc00).toString(16).toUpperCase()}`);
}

// One value of a URL query, decoded from its percent-escapes as bytes
// ("+" stands for a space), in the server's form; null when absent.
function queryValue(query, key) {
  for (const part of query.split('&')) {
    const eq = part.indexOf('=');
    const name = eq < 0 ? part : part.slice(0, eq);
    if (name !== key) continue;
    const raw = (eq < 0 ? '' : part.slice(eq + 1)).replace(/\+/g, ' ');
    const bytes = [];
    for (let i = 0; i < raw.length; i += 1) {
      if (raw[i] === '%' && /^[0-9a-fA-F]{2}$/.test(raw.slice(i + 1, i + 3))) {
        bytes.push(parseInt(raw.slice(i + 1, i + 3), 16));
        i += 2;
      } else {
        for (const b of Buffer.from(raw[i], 'utf8')) bytes.push(b);
      }
    }
    return fromFs(Buffer.from(bytes));
  }
  return null;
}

module.exports = { fromFs, toFs, hasEscapes, isCanonical, shown, queryValue };
