'use strict';
// Facts of audio and video from the bundle's TroviaProbe (FFmpeg's
// demuxers, each file read in a fenced copy of the probe; see
// TroviaProbe/probe_request.h): a small pool of probe processes spoken to
// like agents (agent.js), one queue of bounded length in front of them, a
// time limit per file. Images and PDFs keep the type sniffed from their
// first bytes (media.js), which the agent then reads; everything else is
// asked of the probe, whose answer decides the kind of a file whatever its
// name. Without the probe program (or while no probe runs), media.js's
// own header parsers read the facts.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Agent } = require('./agent');
const { toFs, hasEscapes } = require('./fsname');
const { readFacts, sniff, HEAD_BYTES } = require('./media');

const PROBE = { PROBE: 'probe', COVER: 'cover', FRAME: 'frame' };
// The largest still the probe makes, on its longer side.
const MAX_FRAME_SIDE = 4096;
// Requests waiting for a probe, beyond which a request is answered busy.
const MAX_WAITING = 256;
// Wall time for one file (the probe's copy has 2 s of processor time).
const TIMEOUT_MS = 15000;
// Tracks of each kind kept in a file's facts.
const MAX_TRACKS = 16;

// The probe beside the agent in the bundle, or TROVIA_PROBE.
function probePath(agentExe, env = process.env) {
  if (env.TROVIA_PROBE) return path.resolve(env.TROVIA_PROBE);
  return path.join(path.dirname(agentExe), 'TroviaProbe');
}

function probeCount() { return Math.max(1, Math.min(4, Math.floor(os.cpus().length / 4) || 1)); }

class ProbePool {
  constructor({ exe, log, size = probeCount(), timeoutMs = TIMEOUT_MS, maxWaiting = MAX_WAITING, env = undefined }) {
    this.exe = exe;
    this.log = log;
    this.timeoutMs = timeoutMs;
    this.maxWaiting = maxWaiting;
    this.waiting = [];
    this.available = false;
    this.probes = Array.from({ length: size }, () => new Agent({ exe, log, timeoutMs, env }));
    for (const p of this.probes) {
      p.on('idle', () => this.pump());
      p.on('ready', () => this.pump());
    }
  }

  // Starts the probes; resolves in any case: a server without them reads
  // headers itself.
  async start() {
    try {
      fs.accessSync(this.exe, fs.constants.X_OK);
    } catch {
      this.log.warn(`No media probe at ${this.exe}: audio and video facts come from the server's own header parsers`);
      return false;
    }
    const started = await Promise.allSettled(this.probes.map((p) => p.start()));
    this.available = started.some((s) => s.status === 'fulfilled');
    if (!this.available) this.log.warn('No media probe could start: audio and video facts come from the server\'s own header parsers');
    return this.available;
  }

  // One request; resolves with the probe's reply ({res} or {err}).
  request(name, args) {
    if (!this.available) return Promise.resolve({ err: 'No media probe', transient: true });
    if (this.waiting.length >= this.maxWaiting) return Promise.resolve({ err: 'Media probes are busy', busy: true, transient: true });
    return new Promise((resolve) => {
      this.waiting.push({ name, args, resolve });
      this.pump();
    });
  }

  pump() {
    for (const p of this.probes) {
      if (!this.waiting.length) return;
      if (!p.idle) continue;
      const { name, args, resolve } = this.waiting.shift();
      p.request(name, args).then(resolve);
    }
  }

  stop() {
    for (const { resolve } of this.waiting.splice(0)) resolve({ err: 'Server is stopping', transient: true });
    return Promise.all(this.probes.map((p) => p.stop()));
  }
}

function passing(facts) {
  Object.defineProperty(facts, 'passing', { value: true, enumerable: false });
  return facts;
}

// What names the file and the version of it the server saw.
function fileArgs(real, st) {
  const name = hasEscapes(real) ? { pathHex: toFs(real).toString('hex') } : { path: real };
  return { ...name, dev: st.dev, ino: st.ino, size: st.size, mtime: st.mtimeMs };
}

const MIMES = {
  mp4: ['video/mp4', 'audio/mp4'], matroska: ['video/x-matroska', 'audio/x-matroska'], ogg: ['video/ogg', 'audio/ogg'],
  mpegts: ['video/mp2t'], mpeg: ['video/mpeg', 'audio/mpeg'], flv: ['video/x-flv', 'audio/x-flv'],
  asf: ['video/x-ms-asf', 'audio/x-ms-wma'], avi: ['video/x-msvideo'], mp3: [null, 'audio/mpeg'], flac: [null, 'audio/flac'],
  wav: [null, 'audio/wav'], aac: [null, 'audio/aac'], aiff: [null, 'audio/aiff'], au: [null, 'audio/basic'],
  ac3: [null, 'audio/ac3'], eac3: [null, 'audio/eac3'], w64: [null, 'audio/wav'], wv: [null, 'audio/wavpack'],
};

function mimeOf(res) {
  const names = String(res.container).split(',');
  let pair = MIMES[names[0] === 'mov' ? 'mp4' : names[0]];
  if (names[0] === 'matroska' && res.codecs.every((c) => ['vp8', 'vp9', 'av1', 'opus', 'vorbis'].includes(c))) {
    pair = ['video/webm', 'audio/webm'];
  }
  const mime = pair && (res.kind === 'video' ? pair[0] : pair[1] || pair[0]);
  // Ogg says what it carries, as players ask (audio/ogg; codecs=opus).
  if (names[0] === 'ogg' && res.codecs.length) return `${mime}; codecs=${res.codecs.join(',')}`;
  return mime || `${res.kind}/x-${names[0].replace(/[^a-z0-9.+-]/gi, '') || 'unknown'}`;
}

const TAGS = ['title', 'artist', 'album', 'albumArtist', 'track', 'date', 'genre', 'comment'];

// The probe's answer as the facts the server keeps (media.js's shape).
function factsFromProbe(res) {
  if (!res || typeof res !== 'object' || !['video', 'audio'].includes(res.kind)) return { kind: null, mime: null };
  const facts = { kind: res.kind, mime: mimeOf(res), container: res.container, codecs: (res.codecs || []).slice(0, MAX_TRACKS) };
  for (const k of ['duration', 'width', 'height', 'rotation', 'fps', ...TAGS]) if (res[k] !== undefined) facts[k] = res[k];
  if (res.durationFrom === 'bitrate') facts.incomplete = true;
  // Kept small: the record holds ten thousand of these.
  const tracks = (list) => list.slice(0, MAX_TRACKS).map((t) => ({ codec: t.codec, language: t.language }));
  if (Array.isArray(res.audio) && res.audio.length) facts.audioTracks = tracks(res.audio);
  if (Array.isArray(res.subtitles) && res.subtitles.length) facts.subtitleTracks = tracks(res.subtitles);
  if (res.cover) facts.cover = { probe: true, mime: res.cover };
  return facts;
}

// The facts of the open library file `{ fh, st }` at `real`: images and
// PDFs by their first bytes, the rest by the probe; media.js's parsers
// when no probe answers for a reason that is not the file's.
//
// Facts of media.js in place of the probe's carry `passing: true` (not
// enumerable, so never stored or listed): the caller does not remember
// them, and the probe is asked again next time.
async function readFactsOf(probe, real, { fh, st }) {
  if (!probe || !probe.available) return passing(await readFacts(fh, st.size));
  const head = Buffer.alloc(Math.min(HEAD_BYTES, st.size));
  const { bytesRead } = await fh.read(head, 0, head.length, 0);
  const type = sniff(head.subarray(0, bytesRead));
  if (type && (type.kind === 'image' || type.kind === 'pdf')) return { kind: type.kind, mime: type.mime };
  const reply = await probe.request(PROBE.PROBE, fileArgs(real, st));
  if (reply.res && ['video', 'audio'].includes(reply.res.kind)) {
    const facts = factsFromProbe(reply.res);
    // FFmpeg reads QuickTime and MP4 alike; the file's brand tells them apart.
    if (type && type.mime === 'video/quicktime' && facts.mime === 'video/mp4') facts.mime = type.mime;
    return facts;
  }
  if (!reply.res && (reply.transient || reply.err === 'The file changed')) return passing(await readFacts(fh, st.size));
  // The probe read the file and found no media in it, or gave up on it: a
  // file that begins like a container it is is one that breaks off (a
  // recording cut short before its index was written).
  const facts = { kind: type ? type.kind : null, mime: type ? type.mime : null };
  if (type) facts.truncated = true;
  if (reply.err === 'Reading the file took too long' || reply.err === 'The file cannot be read') facts.incomplete = true;
  return facts;
}

// Writes the cover of `real` (facts.cover from the probe) to the new file
// `out`; throws when it cannot.
async function writeCover(probe, real, st, out) {
  const reply = await probe.request(PROBE.COVER, { ...fileArgs(real, st), out });
  if (!reply.res) throw new Error(reply.err || 'No cover art');
  return reply.res.mime;
}

// Writes a still of the video `real` (the frame a tenth of the way in, or
// a later one where that is black), fitted inside side x side, as a JPEG
// to the new file `out`. Resolves with the probe's reply: { res: { width,
// height, time } } or { err } (with `transient` or `busy` for a reason
// that says nothing about the file).
function writeFrame(probe, real, st, out, side) {
  return probe.request(PROBE.FRAME, { ...fileArgs(real, st), out, side: Math.max(1, Math.min(MAX_FRAME_SIDE, Math.round(side))) });
}

module.exports = { ProbePool, probePath, readFactsOf, writeCover, writeFrame, factsFromProbe, fileArgs, PROBE, MAX_FRAME_SIDE };
