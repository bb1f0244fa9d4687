'use strict';
// What a file is, from its content: its type (the extension may lie), and
// for video and music the duration and the tags (title, artist, album) and
// where the cover art lies. Only the containers' headers are read, never
// the stream: MP4/MOV (moov/mvhd, the tracks' handlers, iTunes tags),
// Matroska/WebM (Info, Tracks), Ogg (the first packets and the granule
// position of the last page), MP3 (ID3v2, ID3v1, the Xing/Info or VBRI
// frame count or the bit rate), FLAC (STREAMINFO, Vorbis comments,
// PICTURE), WAV and AVI headers.
//
// Files are hostile input: every read goes through a Reader that stops
// after a bounded number of reads and bytes, and every length a file claims
// is checked against the file's size before it is used. A file that breaks
// the rules gives what could be read so far, never an error that escapes.

const { cleanFacts, MAX_TAG } = require('./facts');

const HEAD_BYTES = 4096;
// Bounds for one file's facts.
const MAX_READS = 4000;
const MAX_BYTES = 2 * 1048576;
// The boxes (MP4) and elements (Matroska) looked at in one file.
const MAX_BOXES = 1000;
// Reads up to SMALL_READ bytes come from a window of WINDOW bytes.
const SMALL_READ = 64;
const WINDOW = 4096;
// Tags are cut to this many characters (see facts.js).
const MAX_TEXT = MAX_TAG;
const TAIL_BYTES = 65536;
const MAX_COVER = 16 * 1048576;

class Bounded extends Error {}

// Positional reads of one open file, bounded in number and in bytes.
// Small reads (box and element headers) are served from a window of
// WINDOW bytes read at once, so that a walk over many small headers costs
// a few reads of the file rather than one each.
class Reader {
  constructor(fh, size) {
    this.fh = fh;
    this.size = size;
    this.reads = 0;
    this.bytes = 0;
    this.boxes = 0;
    this.stopped = false;
    this.window = null;
    this.windowAt = 0;
  }

  async fill(pos, n) {
    this.reads += 1;
    this.bytes += n;
    if (this.reads > MAX_READS || this.bytes > MAX_BYTES) throw new Bounded('too much to read');
    const buf = Buffer.alloc(n);
    const { bytesRead } = await this.fh.read(buf, 0, n, pos);
    return bytesRead === n ? buf : buf.subarray(0, bytesRead);
  }

  // Up to `length` bytes at `pos` (fewer at the end of the file).
  async read(pos, length) {
    if (this.stopped) throw new Bounded('stopped');
    if (!(pos >= 0) || pos >= this.size) return Buffer.alloc(0);
    const n = Math.min(length, this.size - pos);
    if (n > SMALL_READ) return this.fill(pos, n);
    const w = this.window;
    if (!w || pos < this.windowAt || pos + n > this.windowAt + w.length) {
      this.window = await this.fill(pos, Math.min(WINDOW, this.size - pos));
      this.windowAt = pos;
    }
    return Buffer.from(this.window.subarray(pos - this.windowAt, pos - this.windowAt + n));
  }

  // Counts one more box or element of the walk, which has a budget of its
  // own: a file of thousands of empty boxes is given up early.
  step() {
    this.boxes += 1;
    if (this.boxes > MAX_BOXES) throw new Bounded('too many boxes');
  }
}

function text(s) {
  const t = String(s).replace(/\0+$/, '').replace(/[\0-\x08\x0b-\x1f\x7f]/g, '').trim();
  return t ? t.slice(0, MAX_TEXT) : null;
}

// The type of a file from its first bytes: { mime, kind, format }, or null.
function sniff(b) {
  const at = (off, s) => b.length >= off + s.length && b.toString('latin1', off, off + s.length) === s;
  if (at(4, 'ftyp')) {
    const brand = b.toString('latin1', 8, 12);
    if (['heic', 'heix', 'heim', 'heis', 'mif1', 'msf1', 'hevc'].includes(brand)) return { mime: 'image/heic', kind: 'image', format: 'heif' };
    if (['avif', 'avis'].includes(brand)) return { mime: 'image/avif', kind: 'image', format: 'heif' };
    // Canon's raw photos are boxes too, with a track of their own.
    if (brand === 'crx ') return { mime: 'image/x-canon-cr3', kind: 'image', format: 'image' };
    if (['M4A ', 'M4B ', 'M4P ', 'F4A '].includes(brand)) return { mime: 'audio/mp4', kind: 'audio', format: 'mp4' };
    if (brand === 'qt  ') return { mime: 'video/quicktime', kind: 'video', format: 'mp4' };
    return { mime: 'video/mp4', kind: 'video', format: 'mp4' };
  }
  if (b.length >= 4 && b.readUInt32BE(0) === 0x1a45dfa3) return { mime: 'video/x-matroska', kind: 'video', format: 'mkv' };
  if (at(0, 'OggS')) return { mime: 'audio/ogg', kind: 'audio', format: 'ogg' };
  if (at(0, 'fLaC')) return { mime: 'audio/flac', kind: 'audio', format: 'flac' };
  if (at(0, 'ID3')) return { mime: 'audio/mpeg', kind: 'audio', format: 'mp3' };
  if (at(0, 'RIFF') && at(8, 'WAVE')) return { mime: 'audio/wav', kind: 'audio', format: 'wav' };
  if (at(0, 'RIFF') && at(8, 'AVI ')) return { mime: 'video/x-msvideo', kind: 'video', format: 'avi' };
  if (at(0, 'RIFF') && at(8, 'WEBP')) return { mime: 'image/webp', kind: 'image', format: 'image' };
  if (b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return { mime: 'image/jpeg', kind: 'image', format: 'image' };
  if (at(0, '\x89PNG\r\n\x1a\n')) return { mime: 'image/png', kind: 'image', format: 'image' };
  if (at(0, 'GIF87a') || at(0, 'GIF89a')) return { mime: 'image/gif', kind: 'image', format: 'image' };
  if (at(0, 'II*\0') || at(0, 'MM\0*')) return { mime: 'image/tiff', kind: 'image', format: 'image' };
  // Camera raw photos that are not TIFF-shaped (CR2, NEF, ARW and DNG are).
  if (at(0, 'FUJIFILMCCD-RAW')) return { mime: 'image/x-fuji-raf', kind: 'image', format: 'image' };
  if (at(0, 'IIRO') || at(0, 'IIRS') || at(0, 'MMOR')) return { mime: 'image/x-olympus-orf', kind: 'image', format: 'image' };
  if (at(0, 'IIU\0')) return { mime: 'image/x-panasonic-rw2', kind: 'image', format: 'image' };
  if (at(0, '%PDF-')) return { mime: 'application/pdf', kind: 'pdf', format: 'pdf' };
  if (b.length >= 4 && mpegHeader(b, 0) && mpegHeader(b, mpegHeader(b, 0).length)) {
    return { mime: 'audio/mpeg', kind: 'audio', format: 'mp3' };
  }
  if (b.length >= 2 && b[0] === 0xff && (b[1] & 0xf6) === 0xf0) return { mime: 'audio/aac', kind: 'audio', format: 'aac' };
  return null;
}

// ---- MP4 / QuickTime ----------------------------------------------------

// The boxes between `start` and `end`: { type, start, body, end }. A box
// that claims more than is there ends at `end` and marks the facts
// truncated.
async function* boxes(r, start, end, facts) {
  let pos = start;
  while (pos + 8 <= end) {
    const h = await r.read(pos, 16);
    if (h.length < 8) return;
    r.step();
    let size = h.readUInt32BE(0);
    const type = h.toString('latin1', 4, 8);
    let header = 8;
    if (size === 1) {
      if (h.length < 16) return;
      size = Number(h.readBigUInt64BE(8));
      header = 16;
    } else if (size === 0) {
      size = end - pos;
    }
    if (size < header || pos + header > end) return;
    if (pos + size > end) { facts.truncated = true; size = end - pos; }
    yield { type, start: pos, body: pos + header, end: pos + size };
    pos += size;
  }
}

async function child(r, box, type, facts) {
  for await (const b of boxes(r, box.body, box.end, facts)) if (b.type === type) return b;
  return null;
}

const MP4_TAGS = { '\xa9nam': 'title', '\xa9ART': 'artist', '\xa9alb': 'album', aART: 'albumArtist' };

async function mp4(r, facts) {
  let moov = null;
  for await (const b of boxes(r, 0, r.size, facts)) if (b.type === 'moov') { moov = b; break; }
  if (!moov) { facts.truncated = true; return; }
  const handlers = new Set();
  for await (const b of boxes(r, moov.body, moov.end, facts)) {
    if (b.type === 'mvhd') {
      const h = await r.read(b.body, 32);
      const v1 = h[0] === 1;
      if (h.length >= (v1 ? 32 : 20)) {
        const scale = h.readUInt32BE(v1 ? 20 : 12);
        const duration = v1 ? Number(h.readBigUInt64BE(24)) : h.readUInt32BE(16);
        if (scale > 0 && duration !== 0xffffffff) facts.duration = duration / scale;
      }
    } else if (b.type === 'trak') {
      const mdia = await child(r, b, 'mdia', facts);
      const hdlr = mdia && await child(r, mdia, 'hdlr', facts);
      if (hdlr) handlers.add((await r.read(hdlr.body + 8, 4)).toString('latin1'));
    } else if (b.type === 'udta') {
      const meta = await child(r, b, 'meta', facts);
      if (!meta) continue;
      // The ISO "meta" is a full box (4 bytes of version and flags);
      // QuickTime's is not.
      const peek = await r.read(meta.body + 4, 4);
      const inner = { body: peek.toString('latin1') === 'hdlr' ? meta.body : meta.body + 4, end: meta.end };
      const ilst = await child(r, inner, 'ilst', facts);
      if (ilst) await mp4Tags(r, ilst, facts);
    }
  }
  if (handlers.has('vide')) { facts.kind = 'video'; if (facts.mime === 'audio/mp4') facts.mime = 'video/mp4'; }
  else if (handlers.has('soun')) { facts.kind = 'audio'; if (facts.mime === 'video/mp4') facts.mime = 'audio/mp4'; }
}

async function mp4Tags(r, ilst, facts) {
  for await (const item of boxes(r, ilst.body, ilst.end, facts)) {
    const data = await child(r, item, 'data', facts);
    if (!data || data.end - data.body < 8) continue;
    const type = (await r.read(data.body, 4)).readUInt32BE(0) & 0xffffff;
    const start = data.body + 8;
    const length = data.end - start;
    if (item.type === 'covr') {
      if (!facts.cover && (type === 13 || type === 14) && length > 0 && length <= MAX_COVER) {
        facts.cover = { offset: start, length, mime: type === 13 ? 'image/jpeg' : 'image/png' };
      }
    } else if (MP4_TAGS[item.type] && type === 1 && length > 0) {
      facts[MP4_TAGS[item.type]] = text((await r.read(start, Math.min(length, 1024))).toString('utf8'));
    }
  }
}

// ---- Matroska / WebM ----------------------------------------------------

// An EBML variable-length number at `off` of `b`: { value, length }, with
// `unknown` set when all its bits are ones (an element of unknown size).
function vint(b, off, keepMarker) {
  const first = b[off];
  if (first === undefined || first === 0) return null;
  let length = 1;
  while (!(first & (0x80 >> (length - 1)))) length += 1;
  if (length > 8 || off + length > b.length) return null;
  let value = keepMarker ? first : first & (0xff >> length);
  for (let i = 1; i < length; i += 1) value = value * 256 + b[off + i];
  return { value, length, unknown: !keepMarker && value === 2 ** (7 * length) - 1 };
}

async function* elements(r, start, end, facts) {
  let pos = start;
  while (pos < end) {
    const h = await r.read(pos, 12);
    r.step();
    const id = vint(h, 0, true);
    const size = id && vint(h, id.length, false);
    if (!size) return;
    const body = pos + id.length + size.length;
    if (body > end) { facts.truncated = true; return; }
    let stop = size.unknown ? end : body + size.value;
    if (stop > end) { facts.truncated = true; stop = end; }
    yield { id: id.value, body, end: stop, unknown: size.unknown };
    if (size.unknown) return;
    pos = stop;
  }
}

async function ebmlUint(r, e) {
  const n = Math.min(8, e.end - e.body);
  const b = await r.read(e.body, n);
  let v = 0;
  for (const x of b) v = v * 256 + x;
  return v;
}

async function mkv(r, facts) {
  let segment = null;
  for await (const e of elements(r, 0, r.size, facts)) {
    if (e.id === 0x1a45dfa3) {
      for await (const c of elements(r, e.body, e.end, facts)) {
        if (c.id === 0x4282) {
          const doc = (await r.read(c.body, Math.min(32, c.end - c.body))).toString('latin1');
          if (doc.startsWith('webm')) facts.mime = 'video/webm';
        }
      }
    } else if (e.id === 0x18538067) { segment = e; break; }
  }
  if (!segment) { facts.truncated = true; return; }
  let scale = 1000000;
  let duration = null;
  const types = new Set();
  let seen = 0;
  for await (const e of elements(r, segment.body, segment.end, facts)) {
    if (e.id === 0x1549a966) {
      seen += 1;
      for await (const c of elements(r, e.body, e.end, facts)) {
        if (c.id === 0x2ad7b1) scale = await ebmlUint(r, c);
        if (c.id === 0x4489) {
          const b = await r.read(c.body, c.end - c.body);
          if (b.length === 4) duration = b.readFloatBE(0);
          else if (b.length === 8) duration = b.readDoubleBE(0);
        }
        if (c.id === 0x7ba9) facts.title = text((await r.read(c.body, Math.min(1024, c.end - c.body))).toString('utf8'));
      }
    } else if (e.id === 0x1654ae6b) {
      seen += 1;
      for await (const entry of elements(r, e.body, e.end, facts)) {
        if (entry.id !== 0xae) continue;
        for await (const c of elements(r, entry.body, entry.end, facts)) if (c.id === 0x83) types.add(await ebmlUint(r, c));
      }
    } else if (e.id === 0x1f43b675) {
      break; // the clusters: the stream itself
    }
    if (seen === 2) break;
  }
  if (duration !== null && Number.isFinite(duration) && duration >= 0) facts.duration = (duration * scale) / 1e9;
  if (types.has(1)) facts.kind = 'video';
  else if (types.has(2)) {
    facts.kind = 'audio';
    facts.mime = facts.mime === 'video/webm' ? 'audio/webm' : 'audio/x-matroska';
  }
}

// ---- Vorbis comments (Ogg, FLAC) ----------------------------------------

function vorbisComments(b, off, facts) {
  const keys = { TITLE: 'title', ARTIST: 'artist', ALBUM: 'album', ALBUMARTIST: 'albumArtist' };
  let p = off;
  if (p + 4 > b.length) return;
  p += 4 + b.readUInt32LE(p);
  if (p + 4 > b.length) return;
  const count = b.readUInt32LE(p);
  p += 4;
  for (let i = 0; i < count && p + 4 <= b.length; i += 1) {
    const len = b.readUInt32LE(p);
    p += 4;
    if (p + len > b.length) return;
    if (len < 4096) {
      const c = b.toString('utf8', p, p + len);
      const eq = c.indexOf('=');
      const key = keys[c.slice(0, eq).toUpperCase()];
      if (eq > 0 && key && !facts[key]) facts[key] = text(c.slice(eq + 1));
    }
    p += len;
  }
}

// ---- Ogg ----------------------------------------------------------------

function oggPage(b, off) {
  if (off + 27 > b.length || b.toString('latin1', off, off + 4) !== 'OggS') return null;
  const nsegs = b[off + 26];
  if (off + 27 + nsegs > b.length) return null;
  const lacing = b.subarray(off + 27, off + 27 + nsegs);
  let size = 0;
  for (const l of lacing) size += l;
  return { granule: b.readBigInt64LE(off + 6), serial: b.readUInt32LE(off + 14), lacing, data: off + 27 + nsegs, size };
}

async function ogg(r, facts) {
  const head = await r.read(0, 65536);
  const first = oggPage(head, 0);
  if (!first) return;
  const p = head.subarray(first.data, first.data + first.size);
  let rate = 0;
  let preskip = 0;
  let tagsMagic = null;
  if (p.toString('latin1', 0, 8) === 'OpusHead' && p.length >= 12) {
    rate = 48000;
    preskip = p.readUInt16LE(10);
    tagsMagic = 'OpusTags';
    facts.mime = 'audio/ogg; codecs=opus';
  } else if (p.toString('latin1', 0, 7) === '\x01vorbis' && p.length >= 16) {
    rate = p.readUInt32LE(12);
    tagsMagic = '\x03vorbis';
    facts.mime = 'audio/ogg; codecs=vorbis';
  } else if (p.toString('latin1', 0, 7) === '\x80theora') {
    facts.kind = 'video';
    facts.mime = 'video/ogg';
  }
  // The comment packet: the stream's next packet, across pages.
  if (tagsMagic) {
    const parts = [];
    let total = 0;
    let off = first.data + first.size;
    let done = false;
    while (!done && total < 60000) {
      const page = oggPage(head, off);
      if (!page) break;
      let d = page.data;
      if (page.serial === first.serial) {
        for (const l of page.lacing) {
          parts.push(head.subarray(d, Math.min(d + l, head.length)));
          total += l;
          d += l;
          if (l < 255) { done = true; break; }
        }
      }
      off = page.data + page.size;
    }
    const packet = Buffer.concat(parts);
    if (packet.toString('latin1', 0, tagsMagic.length) === tagsMagic) vorbisComments(packet, tagsMagic.length, facts);
  }
  if (!rate) return;
  // The duration: the granule position of the stream's last page.
  const start = Math.max(0, r.size - TAIL_BYTES);
  const tail = await r.read(start, r.size - start);
  for (let i = tail.length - 27; i >= 0; i -= 1) {
    if (tail[i] !== 0x4f || tail.toString('latin1', i, i + 4) !== 'OggS') continue;
    const page = oggPage(tail, i);
    if (page && page.serial === first.serial && page.granule >= 0n) {
      facts.duration = Math.max(0, Number(page.granule) - preskip) / rate;
      if (page.data + page.size > tail.length) facts.truncated = true;
      return;
    }
  }
}

// ---- FLAC -----------------------------------------------------------------

async function flac(r, facts) {
  let pos = 4;
  for (let n = 0; n < 128; n += 1) {
    const h = await r.read(pos, 4);
    if (h.length < 4) { facts.truncated = true; return; }
    const last = h[0] & 0x80;
    const type = h[0] & 0x7f;
    const length = h.readUIntBE(1, 3);
    const body = pos + 4;
    if (body + length > r.size) { facts.truncated = true; return; }
    if (type === 0 && length >= 18) {
      const b = await r.read(body, 18);
      const rate = (b[10] << 12) | (b[11] << 4) | (b[12] >> 4);
      const samples = (b[13] & 0x0f) * 2 ** 32 + b.readUInt32BE(14);
      if (rate > 0 && samples > 0) facts.duration = samples / rate;
    } else if (type === 4) {
      vorbisComments(await r.read(body, Math.min(length, 65536)), 0, facts);
    } else if (type === 6 && !facts.cover) {
      const b = await r.read(body, Math.min(length, 1024));
      let p = 4;
      const mimeLen = b.length >= p + 4 ? b.readUInt32BE(p) : 1 << 30;
      const mime = b.toString('latin1', p + 4, p + 4 + mimeLen);
      p += 4 + mimeLen;
      const descLen = b.length >= p + 4 ? b.readUInt32BE(p) : 1 << 30;
      p += 4 + descLen + 16;
      if (p + 4 <= b.length) {
        const dataLen = b.readUInt32BE(p);
        const offset = body + p + 4;
        if (dataLen > 0 && dataLen <= MAX_COVER && offset + dataLen <= body + length) facts.cover = { offset, length: dataLen, mime };
      }
    }
    if (last) return;
    pos = body + length;
  }
}

// ---- MP3 ------------------------------------------------------------------

const BITRATES = {
  '1-1': [0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448],
  '1-2': [0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384],
  '1-3': [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
  '2-1': [0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256],
  '2-2': [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
};
BITRATES['2-3'] = BITRATES['2-2'];
const RATES = { 3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000] };

// The MPEG audio frame header at `off`, or null.
function mpegHeader(b, off) {
  if (off + 4 > b.length || b[off] !== 0xff || (b[off + 1] & 0xe0) !== 0xe0) return null;
  const version = (b[off + 1] >> 3) & 3;
  const layer = 4 - ((b[off + 1] >> 1) & 3);
  const bi = b[off + 2] >> 4;
  const si = (b[off + 2] >> 2) & 3;
  if (version === 1 || layer === 4 || bi === 0 || bi === 15 || si === 3) return null;
  const v = version === 3 ? 1 : 2;
  const bitrate = BITRATES[`${v}-${layer}`][bi] * 1000;
  const rate = RATES[version][si];
  const pad = (b[off + 2] >> 1) & 1;
  const mono = (b[off + 3] >> 6) === 3;
  const samples = layer === 1 ? 384 : layer === 2 ? 1152 : v === 1 ? 1152 : 576;
  const length = layer === 1 ? (Math.floor((12 * bitrate) / rate) + pad) * 4 : Math.floor((samples / 8 * bitrate) / rate) + pad;
  return { v, layer, bitrate, rate, samples, length, mono };
}

function id3Text(b) {
  if (!b.length) return null;
  const enc = b[0];
  const body = b.subarray(1);
  if (enc === 0) return text(body.toString('latin1').split('\0')[0]);
  if (enc === 3) return text(body.toString('utf8').split('\0')[0]);
  let d = body;
  let le = enc === 1;
  if (enc === 1 && d.length >= 2) {
    le = !(d[0] === 0xfe && d[1] === 0xff);
    if ((d[0] === 0xff && d[1] === 0xfe) || (d[0] === 0xfe && d[1] === 0xff)) d = d.subarray(2);
  }
  const even = Buffer.from(d.subarray(0, d.length - (d.length % 2)));
  if (!le) even.swap16();
  return text(even.toString('utf16le').split('\0')[0]);
}

const syncsafe = (b, o) => ((b[o] & 0x7f) << 21) | ((b[o + 1] & 0x7f) << 14) | ((b[o + 2] & 0x7f) << 7) | (b[o + 3] & 0x7f);
const ID3_FRAMES = { TIT2: 'title', TPE1: 'artist', TALB: 'album', TPE2: 'albumArtist', TT2: 'title', TP1: 'artist', TAL: 'album' };

// The ID3v2 tag at `pos`; returns where it ends.
async function id3v2(r, pos, facts) {
  const h = await r.read(pos, 10);
  if (h.length < 10 || h.toString('latin1', 0, 3) !== 'ID3') return pos;
  const major = h[3];
  const flags = h[5];
  const end = pos + 10 + syncsafe(h, 6) + (flags & 0x10 ? 10 : 0);
  if (end > r.size) facts.truncated = true;
  const stop = Math.min(end, r.size);
  if (major < 2 || major > 4) return end;
  const unsync = Boolean(flags & 0x80);
  let p = pos + 10;
  if (flags & 0x40 && major >= 3) {
    const x = await r.read(p, 4);
    if (x.length === 4) p += major === 4 ? syncsafe(x, 0) : 4 + x.readUInt32BE(0);
  }
  const short = major === 2;
  const hl = short ? 6 : 10;
  while (p + hl <= stop) {
    const fh = await r.read(p, hl);
    if (fh.length < hl || fh[0] === 0) break;
    const id = fh.toString('latin1', 0, short ? 3 : 4);
    const size = short ? fh.readUIntBE(3, 3) : major === 4 ? syncsafe(fh, 4) : fh.readUInt32BE(4);
    const fflags = short ? 0 : fh[9];
    let body = p + hl;
    const fend = body + size;
    if (size === 0 || fend > stop) break;
    // Compressed, encrypted or unsynchronised frames are left alone.
    const odd = major === 4 ? fflags & 0x0e : major === 3 ? fflags & 0xc0 : 0;
    if (major === 4 && fflags & 0x01) body += 4;
    if (!odd && ID3_FRAMES[id] && size < 4096 && !facts[ID3_FRAMES[id]]) {
      facts[ID3_FRAMES[id]] = id3Text(await r.read(body, fend - body));
    } else if (!odd && !unsync && (id === 'APIC' || id === 'PIC') && !facts.cover) {
      const b = await r.read(body, Math.min(fend - body, 1024));
      const enc = b[0];
      let q = 1;
      let mime;
      if (id === 'PIC') {
        mime = b.toString('latin1', 1, 4).toUpperCase() === 'PNG' ? 'image/png' : 'image/jpeg';
        q = 4;
      } else {
        const z = b.indexOf(0, 1);
        if (z < 0) { p = fend; continue; }
        mime = b.toString('latin1', 1, z).toLowerCase();
        if (!mime.includes('/')) mime = `image/${mime === 'png' ? 'png' : 'jpeg'}`;
        q = z + 1;
      }
      q += 1; // picture type
      if (enc === 1 || enc === 2) {
        while (q + 1 < b.length && (b[q] || b[q + 1])) q += 2;
        q += 2;
      } else {
        while (q < b.length && b[q]) q += 1;
        q += 1;
      }
      if (q < b.length && body + q < fend && fend - body - q <= MAX_COVER) {
        facts.cover = { offset: body + q, length: fend - body - q, mime };
      }
    }
    p = fend;
  }
  return end;
}

async function mp3(r, facts) {
  let pos = 0;
  for (let n = 0; n < 4; n += 1) {
    const next = await id3v2(r, pos, facts);
    if (next === pos) break;
    pos = next;
  }
  let tail = 0;
  if (r.size >= 128) {
    const v1 = await r.read(r.size - 128, 128);
    if (v1.toString('latin1', 0, 3) === 'TAG') {
      tail = 128;
      facts.title = facts.title || text(v1.toString('latin1', 3, 33));
      facts.artist = facts.artist || text(v1.toString('latin1', 33, 63));
      facts.album = facts.album || text(v1.toString('latin1', 63, 93));
    }
  }
  // The first frame: two headers in a row, past any padding.
  const win = await r.read(pos, 65536);
  let at = -1;
  let h = null;
  for (let i = 0; i + 4 <= win.length; i += 1) {
    if (win[i] !== 0xff) continue;
    h = mpegHeader(win, i);
    if (!h) continue;
    const second = i + h.length + 4 <= win.length ? mpegHeader(win, i + h.length) : h;
    if (second) { at = i; break; }
  }
  if (at < 0 || !h) return;
  facts.mime = 'audio/mpeg';
  facts.kind = 'audio';
  const side = h.layer === 3 ? (h.v === 1 ? (h.mono ? 17 : 32) : (h.mono ? 9 : 17)) : 0;
  const x = at + 4 + side;
  const tag = win.toString('latin1', x, x + 4);
  let frames = 0;
  if ((tag === 'Xing' || tag === 'Info') && x + 12 <= win.length && win.readUInt32BE(x + 4) & 1) frames = win.readUInt32BE(x + 8);
  else if (win.toString('latin1', at + 36, at + 40) === 'VBRI' && at + 54 <= win.length) frames = win.readUInt32BE(at + 50);
  if (frames > 0) facts.duration = (frames * h.samples) / h.rate;
  else facts.duration = ((r.size - tail - pos - at) * 8) / h.bitrate;
}

// ---- WAV, AVI -------------------------------------------------------------

async function riff(r, facts) {
  const h = await r.read(0, 12);
  const avi = h.toString('latin1', 8, 12) === 'AVI ';
  let pos = 12;
  let rate = 0;
  for (let n = 0; n < 64 && pos + 8 <= r.size; n += 1) {
    const c = await r.read(pos, 8);
    const id = c.toString('latin1', 0, 4);
    const size = c.readUInt32LE(4);
    if (avi && id === 'LIST') {
      const sub = await r.read(pos + 8, 24 + 56);
      if (sub.toString('latin1', 0, 4) === 'hdrl' && sub.toString('latin1', 4, 8) === 'avih' && sub.length >= 12 + 20) {
        const us = sub.readUInt32LE(12);
        const frames = sub.readUInt32LE(12 + 16);
        if (us && frames) facts.duration = (us * frames) / 1e6;
      }
      return;
    }
    if (id === 'fmt ') rate = (await r.read(pos + 16, 4)).readUInt32LE(0);
    if (id === 'data') {
      if (pos + 8 + size > r.size) facts.truncated = true;
      if (rate) facts.duration = Math.min(size, r.size - pos - 8) / rate;
      return;
    }
    pos += 8 + size + (size % 2);
  }
}

const PARSERS = { mp4, mkv, ogg, flac, mp3, wav: riff, avi: riff };

// The facts of the open file `fh` of `size` bytes: { kind, mime, duration,
// title, artist, album, albumArtist, cover, truncated }, the fields not
// known left out; kind and mime are null for content of no known type.
async function readFacts(fh, size, { timeoutMs = 3000 } = {}) {
  const r = new Reader(fh, size);
  const head = await r.read(0, HEAD_BYTES);
  const type = sniff(head);
  const facts = { kind: type ? type.kind : null, mime: type ? type.mime : null };
  const parse = type && PARSERS[type.format];
  if (!parse) return facts;
  let timer;
  const limit = new Promise((resolve) => { timer = setTimeout(() => resolve('time'), timeoutMs); });
  try {
    // A parse cut short by the time limit ends at its next read.
    const outcome = await Promise.race([parse(r, facts).then(() => null, (e) => e), limit]);
    if (outcome === 'time' || outcome instanceof Bounded || outcome instanceof RangeError) facts.incomplete = true;
    else if (outcome) throw outcome;
  } finally {
    clearTimeout(timer);
    r.stopped = true;
  }
  if (facts.duration !== undefined && !(Number.isFinite(facts.duration) && facts.duration >= 0 && facts.duration < 1e7)) {
    delete facts.duration;
  }
  // Only the known fields, of their types and lengths (a cover's type is
  // whatever the file claims).
  return cleanFacts(facts);
}

module.exports = { readFacts, sniff, HEAD_BYTES };
