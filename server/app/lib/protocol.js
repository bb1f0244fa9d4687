'use strict';
// What the server says to the agent and reads back, written once: the
// commands it sends, their arguments, the media and file types of minfo
// and scale, and the reply keys it reads. No other module spells a command
// name, an argument or a media type. The agent's side of the same is its
// media_protocol.h; `TroviaAgent -protocol` prints it, and a test holds
// the two together.

// The agent's commands the server uses.
const CMD = Object.freeze({
  BROADCAST: 'broadcast',
  FOLDERS: 'folders',
  FORMATS: 'formats',
  HELP: 'help',
  HELPER: 'helper',
  MINFO: 'minfo',
  PM_ALLOW: 'pm_allow',
  PM_DENY: 'pm_deny',
  REGION: 'region',
  SCALE: 'scale',
  SYSINFO: 'sysinfo',
});

// The error an agent answers for a command it does not have.
const NOT_FOUND = 'Command not found';

// What minfo reports as `mtype` and scale is asked to draw.
const MEDIA = Object.freeze({ OTHER: 0, IMAGE: 1, PDF: 8 });
// What minfo reports as `ftype`.
const FILE = Object.freeze({ NONE: 0, FILE: 1, FOLDER: 2 });

// scale's arguments, all required, in the order the agent reads them.
const SCALE_ARGS = Object.freeze(['spath', 'tpath', 'ftype', 'mtype', 'index', 'width', 'height', 'bcolor', 'orn']);
// The image index that asks for the image that fits the size best.
const BEST_IMAGE = -1;
// Thumbnails are drawn over white.
const BACKGROUND = 0xffffff;
// A picture shown as stored.
const UPRIGHT = 1;

// The helper daemon's command that sets the account the server runs as.
const HELPER_SET_RUN_USER = 'setRunUser';

// `fid`: the identity ("<dev>:<ino>") of the file the server checked at
// that path; the agent reads the path only when it leads to that file.
function minfoArgs(fpath, index = 0, fid = null) {
  return fid ? { fpath, index, fid } : { fpath, index };
}

// The facts of a minfo reply that a thumbnail needs, or null when minfo
// found nothing it can examine (the path is gone).
function thumbFacts(res) {
  const m = res && typeof res === 'object' ? res : {};
  if (!m.ftype) return null;
  return {
    ftype: m.ftype,
    mtype: m.mtype || MEDIA.OTHER,
    orn: Number.isInteger(m.orn) ? m.orn : UPRIGHT,
    width: Number(m.width) || 0,
    height: Number(m.height) || 0,
  };
}

// The longer side asked of the agent for `size` so that the picture made has
// at most `maxPixels` pixels: an image is never enlarged (its own pixels
// count), a page is drawn at the size asked; a picture of unknown shape is
// taken as square.
function boundedSize(facts, size, maxPixels) {
  const { width: w, height: h } = facts;
  if (!(w > 0 && h > 0)) return Math.min(size, Math.floor(Math.sqrt(maxPixels)));
  const long = Math.max(w, h);
  const short = Math.min(w, h);
  const drawn = facts.mtype === MEDIA.PDF ? size : Math.min(size, long);
  if (drawn * drawn * (short / long) <= maxPixels) return size;
  return Math.max(1, Math.floor(Math.sqrt((maxPixels * long) / short)));
}

// The requested thumbnail size: images keep their own shape (the agent keeps
// the aspect ratio), PDF pages are drawn into a box of the page's shape,
// icons into a square.
function fitBox(facts, size) {
  if (facts.mtype === MEDIA.PDF && facts.width > 0 && facts.height > 0) {
    const k = size / Math.max(facts.width, facts.height);
    return [Math.max(1, Math.round(facts.width * k)), Math.max(1, Math.round(facts.height * k))];
  }
  return [size, size];
}

// scale's arguments for a thumbnail of `spath` (with `facts` from
// thumbFacts) written to `tpath`, at most `size` pixels on its longer side.
// `page` picks a page or image; without it the first page, or the image
// that fits the size best.
function scaleArgs({ spath, tpath, facts, size, page = null, fid = null }) {
  const [width, height] = fitBox(facts, size);
  const values = {
    spath,
    tpath,
    ftype: facts.ftype,
    mtype: facts.mtype,
    index: page ?? (facts.mtype === MEDIA.IMAGE ? BEST_IMAGE : 0),
    width,
    height,
    bcolor: BACKGROUND,
    orn: facts.orn,
  };
  const args = Object.fromEntries(SCALE_ARGS.map((k) => [k, values[k]]));
  if (fid) args.fid = fid;
  return args;
}

// region's arguments: the part of image `index` of `spath` from (x, y),
// w x h pixels of the picture upright and scaled to a longer side of
// `side`, written to `tpath`.
function regionArgs({ spath, tpath, index = 0, side, x, y, w, h, fid = null }) {
  const args = { spath, tpath, index, side, x, y, width: w, height: h };
  if (fid) args.fid = fid;
  return args;
}

function broadcastArgs(name) {
  return { name };
}

function setRunUserArgs(userName) {
  return { name: HELPER_SET_RUN_USER, userName };
}

// The image formats of a formats reply: their extensions, lower case.
function imageExtensions(res) {
  if (!res || !Array.isArray(res.image)) return null;
  return res.image.filter((e) => Array.isArray(e) && typeof e[1] === 'string' && /^[a-z0-9]+$/i.test(e[1]))
    .map((e) => e[1].toLowerCase());
}

// The paths of the kind of a folders reply ('image', 'video', 'audio').
function folderPaths(res, kind) {
  const list = res && typeof res === 'object' && Array.isArray(res[kind]) ? res[kind] : [];
  return list.map((f) => f && f.path).filter((p) => typeof p === 'string');
}

// A minfo reply about an alias, made to name the file itself.
function renameInfo(res, fpath, fname) {
  if (!res || typeof res !== 'object') return;
  res.fpath = fpath;
  if ('fname' in res) res.fname = fname;
}

function isNotFound(reply) {
  return Boolean(reply) && reply.err === NOT_FOUND;
}

module.exports = {
  boundedSize,
  CMD, NOT_FOUND, MEDIA, FILE, SCALE_ARGS, minfoArgs, thumbFacts, fitBox, scaleArgs, regionArgs, broadcastArgs,
  setRunUserArgs, imageExtensions, folderPaths, renameInfo, isNotFound,
};
