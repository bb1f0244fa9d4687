'use strict';
// Plays what the page's engine cannot: a library file converted on the fly
// by the system's ffmpeg into what every engine plays (H.264 and AAC in
// fragmented MP4 for video, Opus in Ogg for music). A video whose
// pictures are H.264 already is only put into the new container (remuxed),
// which costs next to nothing; everything else is transcoded.
//
// ffmpeg reads files other accounts may have written (a shared folder), so
// it runs contained: in bubblewrap with the system's folders read-only, no
// network, no home, its own process and user namespaces, and an address
// space limit. It never opens the file by its name: it reads the
// descriptor the server opened and checked (see filesend.js), passed as
// descriptor 3. It ends when its client goes, when it has sent nothing for
// a while, and with the server.
//
// Only a few conversions run at once (each one takes processor time from
// the others); a further client is told to wait (503 with Retry-After),
// which the page shows and retries.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The system's folders, shown read-only inside the sandbox.
const SYSTEM_FOLDERS = ['/usr', '/etc', '/bin', '/sbin', '/lib', '/lib32', '/lib64', '/libx32'];
// What one ffmpeg may map: enough for a 4K H.264 encode with its threads.
const ADDRESS_SPACE = 6 * 1024 * 1024 * 1024;
// A conversion that sends nothing for this long is stuck (or its client
// stopped reading long ago): it is ended.
const STALL_MS = 10 * 60 * 1000;
// How long the first bytes may take before the conversion is given up.
const FIRST_BYTES_MS = 30000;
// What is kept of ffmpeg's own words, for the log and the user's message.
const STDERR_BYTES = 4096;
// The streams of a file, asked of ffprobe: its time limit and answer size.
const PROBE_MS = 15000;
const PROBE_BYTES = 256 * 1024;
// Remembered stream facts: few, small entries.
const PROBED_ENTRIES = 256;

// Video codecs every engine decodes inside an MP4; audio codecs an MP4 of
// ours may carry as they are.
const PLAYABLE_VIDEO = new Set(['h264']);
const PLAYABLE_AUDIO = new Set(['aac', 'mp3']);

class ConvertError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

function findProgram(name) {
  for (const dir of (process.env.PATH || '/usr/bin:/bin').split(':')) {
    if (!dir) continue;
    const file = path.join(dir, name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      if (fs.statSync(file).isFile()) return file;
    } catch { /* not here */ }
  }
  return null;
}

// The bubblewrap arguments that run `argv` contained, reading descriptor 3.
function sandboxed(bwrap, prlimit, argv) {
  const args = ['--unshare-all', '--die-with-parent', '--new-session', '--cap-drop', 'ALL',
    '--proc', '/proc', '--dev', '/dev', '--tmpfs', '/tmp', '--tmpfs', '/var/tmp'];
  for (const dir of SYSTEM_FOLDERS) {
    let st;
    try { st = fs.lstatSync(dir); } catch { continue; }
    if (st.isSymbolicLink()) args.push('--symlink', fs.readlinkSync(dir), dir);
    else if (st.isDirectory()) args.push('--ro-bind', dir, dir);
  }
  args.push('--chdir', '/tmp', '--', prlimit, `--as=${ADDRESS_SPACE}`, '--core=0', '--', ...argv);
  return [bwrap, args];
}

// Plain words for what ffmpeg said when it could not give anything.
function plainReason(said) {
  if (/does not contain any stream|Output file .* does not contain|matches no streams/i.test(said)) {
    return 'it has no picture or sound that can be played';
  }
  if (/Invalid data found|could not find codec parameters|moov atom not found|End of file/i.test(said)) {
    return 'its content is damaged or in a form that cannot be read';
  }
  if (/Decoder .* not found|unsupported codec|Unknown decoder/i.test(said)) return 'its format cannot be decoded here';
  return 'it cannot be read';
}

// How a file is converted: 'remux', 'video' or 'audio', from its streams.
function planFor(streams) {
  const videos = streams.filter((s) => s.codec_type === 'video' && !(s.disposition && s.disposition.attached_pic));
  const audios = streams.filter((s) => s.codec_type === 'audio');
  if (videos.length === 0) return audios.length ? 'audio' : null;
  const audioFits = audios.length === 0 || PLAYABLE_AUDIO.has(audios[0].codec_name);
  return PLAYABLE_VIDEO.has(videos[0].codec_name) && audioFits ? 'remux' : 'video';
}

// The ffmpeg arguments of a plan, the input being descriptor 3 from `start`
// seconds on; gives { argv, mime }.
function ffmpegArgs(ffmpeg, plan, start, audioTrack = 0) {
  const input = ['-hide_banner', '-nostdin', '-loglevel', 'error', '-protocol_whitelist', 'file',
    ...(start > 0 ? ['-ss', start.toFixed(3)] : []), '-i', '/proc/self/fd/3'];
  // Short fragments: the player has its first pictures within a second.
  const mp4 = ['-f', 'mp4', '-movflags', 'frag_keyframe+empty_moov+default_base_moof', '-frag_duration', '500000',
    '-max_muxing_queue_size', '1024', 'pipe:1'];
  const aac = ['-c:a', 'aac', '-b:a', '160k', '-ac', '2'];
  if (plan === 'audio') {
    return {
      argv: [ffmpeg, ...input, '-map', `0:a:${audioTrack}`, '-vn', '-sn', '-dn', '-c:a', 'libopus', '-b:a', '160k',
        '-page_duration', '500000', '-f', 'ogg', 'pipe:1'],
      mime: 'audio/ogg',
    };
  }
  const maps = ['-map', '0:v:0', '-map', `0:a:${audioTrack}?`, '-sn', '-dn'];
  if (plan === 'remux') return { argv: [ffmpeg, ...input, ...maps, '-c:v', 'copy', ...aac, ...mp4], mime: 'video/mp4' };
  // At most 1080 lines, even sizes, 8-bit 4:2:0: what every H.264 decoder takes.
  const video = ['-vf', "scale=w='min(1920,iw)':h='min(1080,ih)':force_original_aspect_ratio=decrease:force_divisible_by=2,format=yuv420p",
    '-c:v', 'libx264', '-preset', 'veryfast', '-tune', 'zerolatency', '-crf', '23', '-g', '50',
    '-threads', String(Math.max(1, Math.min(4, os.cpus().length)))];
  return { argv: [ffmpeg, ...input, ...maps, ...video, ...aac, ...mp4], mime: 'video/mp4' };
}

class Transcoder {
  // `log`: the server's log; `maxVideo`/`maxAudio`: conversions at once.
  constructor({ log, maxVideo, maxAudio, stallMs = STALL_MS } = {}) {
    this.log = log;
    const cores = os.cpus().length || 1;
    // TROVIA_MAX_CONVERSIONS sets the number of video transcodes at once.
    const asked = parseInt(process.env.TROVIA_MAX_CONVERSIONS || '', 10);
    const videos = maxVideo ?? (asked > 0 ? asked : Math.max(1, Math.min(4, Math.floor(cores / 2))));
    this.max = { video: videos, audio: maxAudio ?? Math.max(2, cores) };
    this.running = { video: 0, audio: 0 };
    this.stallMs = stallMs;
    this.children = new Set();
    this.probed = new Map();
    this.tools = null;
  }

  // The programs it needs, found once; null when one is missing.
  programs() {
    if (this.tools === null) {
      const found = { bwrap: findProgram('bwrap'), prlimit: findProgram('prlimit'), ffmpeg: findProgram('ffmpeg'), ffprobe: findProgram('ffprobe') };
      const missing = Object.keys(found).filter((k) => !found[k]);
      this.tools = missing.length ? { missing } : found;
      if (missing.length) this.log.error(`Files cannot be converted for playing: ${missing.join(', ')} not installed`);
    }
    return this.tools.missing ? null : this.tools;
  }

  // Ends every conversion (the server stops).
  stopAll() {
    for (const child of this.children) child.kill('SIGKILL');
  }

  // The streams of the open file, asked of ffprobe in the sandbox and
  // remembered by the file's identity.
  async streamsOf(tools, fh, st) {
    const key = `${st.dev}:${st.ino}:${st.size}:${st.mtimeMs}`;
    if (this.probed.has(key)) return this.probed.get(key);
    const [bwrap, args] = sandboxed(tools.bwrap, tools.prlimit, [tools.ffprobe, '-hide_banner', '-loglevel', 'error',
      '-protocol_whitelist', 'file', '-show_entries',
      'stream=index,codec_type,codec_name:stream_disposition=attached_pic,default:stream_tags=language,title',
      '-of', 'json', '/proc/self/fd/3']);
    const streams = await new Promise((resolve) => {
      const child = spawn(bwrap, args, { stdio: ['ignore', 'pipe', 'pipe', fh.fd] });
      let said = '';
      child.stderr.on('data', (d) => { if (said.length < STDERR_BYTES) said += d.toString('utf8').slice(0, STDERR_BYTES - said.length); });
      this.children.add(child);
      const timer = setTimeout(() => child.kill('SIGKILL'), PROBE_MS);
      const chunks = [];
      let bytes = 0;
      child.stdout.on('data', (d) => {
        bytes += d.length;
        if (bytes > PROBE_BYTES) child.kill('SIGKILL');
        else chunks.push(d);
      });
      const done = () => {
        clearTimeout(timer);
        this.children.delete(child);
        try {
          resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')).streams || []);
        } catch {
          this.log.info(`Cannot read the streams of a file: ${said.trim().split('\n').pop() || 'no answer'}`);
          resolve([]);
        }
      };
      child.on('error', done);
      child.on('close', done);
    });
    this.probed.set(key, streams);
    if (this.probed.size > PROBED_ENTRIES) this.probed.delete(this.probed.keys().next().value);
    return streams;
  }

  // Answers `res` with the open file { fh, st } converted from `start`
  // seconds on. Resolves with the status; the descriptor is closed however
  // it ends.
  async stream(req, res, { fh, st }, { start = 0, audioTrack = 0, name = '' } = {}) {
    let slot = null;
    let child = null;
    const release = () => {
      if (slot) this.running[slot] -= 1;
      slot = null;
    };
    try {
      const tools = this.programs();
      if (!tools) throw new ConvertError(501, 'This file cannot be converted for playing: ffmpeg or bubblewrap is not installed.');
      const streams = await this.streamsOf(tools, fh, st);
      const audios = streams.filter((s) => s.codec_type === 'audio');
      if (audioTrack > 0 && audioTrack >= audios.length) throw new ConvertError(400, 'The file has no such sound track.');
      // Another sound track than the first is always transcoded: its codec
      // is not known to fit.
      let plan = planFor(streams);
      if (plan === 'remux' && audioTrack > 0 && !PLAYABLE_AUDIO.has(audios[audioTrack].codec_name)) plan = 'video';
      if (!plan) throw new ConvertError(422, 'This file cannot be converted for playing: it has no picture or sound that can be read.');
      const kind = plan === 'audio' ? 'audio' : 'video';
      // A remux costs little: only transcodes wait for each other.
      if (plan !== 'remux' && this.running[kind] >= this.max[kind]) {
        res.setHeader('Retry-After', '2');
        throw new ConvertError(503, 'Another file is being converted for playing; this one starts when it ends.');
      }
      if (plan !== 'remux') { slot = kind; this.running[kind] += 1; }
      if (req.destroyed || res.destroyed) return 499;

      const { argv, mime } = ffmpegArgs(tools.ffmpeg, plan, start, audioTrack);
      const [bwrap, args] = sandboxed(tools.bwrap, tools.prlimit, argv);
      const began = Date.now();
      child = spawn(bwrap, args, { stdio: ['ignore', 'pipe', 'pipe', fh.fd] });
      this.children.add(child);
      let said = '';
      child.stderr.on('data', (d) => { if (said.length < STDERR_BYTES) said += d.toString('utf8').slice(0, STDERR_BYTES - said.length); });
      const ended = new Promise((resolve) => {
        child.on('error', (e) => { said += String(e.message); resolve(-1); });
        child.on('close', (code, signal) => resolve(signal ? -1 : code));
      });
      // A client that goes frees its place at once: its ffmpeg is ended,
      // and the next conversion need not wait for that to be noticed.
      const gone = () => { child.kill('SIGKILL'); release(); };
      res.on('close', gone);

      // The first bytes decide between a stream and a plain error.
      const first = await new Promise((resolve) => {
        const timer = setTimeout(() => resolve(null), FIRST_BYTES_MS);
        child.stdout.once('data', (chunk) => { clearTimeout(timer); resolve(chunk); });
        ended.then(() => { clearTimeout(timer); resolve(null); });
      });
      if (!first) {
        gone();
        await ended;
        if (res.destroyed) return 499;
        const reason = plainReason(said);
        this.log.info(`Cannot convert ${name} for playing (${plan}): ${said.trim().split('\n').pop() || 'no output'}`);
        throw new ConvertError(422, `This file cannot be converted for playing: ${reason}.`);
      }
      this.log.info(`Converting ${name} for playing (${plan}) from ${start.toFixed(1)} s: first bytes after ${Date.now() - began} ms`);
      res.writeHead(200, {
        'Content-Type': mime,
        'Cache-Control': 'no-store',
        'Accept-Ranges': 'none',
        'X-Content-Type-Options': 'nosniff',
        'X-Trovia-Start': start.toFixed(3),
      });
      res.write(first);
      // The client's pace sets ffmpeg's: it waits while the socket is full.
      child.stdout.pipe(res);
      let stall = setTimeout(gone, this.stallMs);
      child.stdout.on('data', () => { clearTimeout(stall); stall = setTimeout(gone, this.stallMs); });
      const code = await ended;
      clearTimeout(stall);
      if (!res.writableEnded) res.end();
      return code === 0 ? 200 : 499;
    } finally {
      release();
      if (child) this.children.delete(child);
      await fh.close().catch(() => {});
    }
  }
}

// What a player may choose among: the sound tracks and the text subtitles
// of the open file { fh, st }, each with its language and title.
async function tracksOf(transcoder, { fh, st }) {
  const tools = transcoder.programs();
  if (!tools) return { audio: [], subtitles: [] };
  const streams = await transcoder.streamsOf(tools, fh, st);
  const label = (s) => ({
    language: (s.tags && typeof s.tags.language === 'string' && s.tags.language !== 'und') ? s.tags.language.slice(0, 16) : null,
    title: (s.tags && typeof s.tags.title === 'string') ? s.tags.title.replace(/[\u0000-\u001f\u007f]/g, ' ').slice(0, 100) : null,
    default: Boolean(s.disposition && s.disposition.default),
  });
  const audio = streams.filter((s) => s.codec_type === 'audio').map((s, i) => ({ index: i, codec: s.codec_name, ...label(s) }));
  const subtitles = streams.filter((s) => s.codec_type === 'subtitle').map((s, i) => ({ index: i, codec: s.codec_name, ...label(s) }))
    .filter((s) => TEXT_SUBTITLES.has(s.codec));
  return { audio, subtitles };
}

// Subtitles ffmpeg turns into WebVTT (pictures, as on DVDs, it cannot).
const TEXT_SUBTITLES = new Set(['subrip', 'srt', 'ass', 'ssa', 'webvtt', 'mov_text', 'text']);
// The most of a subtitle file that is converted.
const SUBTITLE_BYTES = 4 * 1024 * 1024;

// Answers `res` with subtitles as WebVTT from `start` seconds on (times
// counted from there, as the converted stream's are): the text subtitle
// track `track` of the open file, or (`track` null) the open file itself,
// a subtitle file beside the video.
async function sendSubtitles(transcoder, res, { fh, st }, { track = null, start = 0 } = {}) {
  try {
    const tools = transcoder.programs();
    if (!tools) throw new ConvertError(501, 'Subtitles cannot be read: ffmpeg or bubblewrap is not installed.');
    if (track === null && st.size > SUBTITLE_BYTES) throw new ConvertError(413, 'The subtitle file is too large.');
    const map = track === null ? ['-map', '0:s:0'] : ['-map', `0:s:${track}`];
    const [bwrap, args] = sandboxed(tools.bwrap, tools.prlimit, [tools.ffmpeg, '-hide_banner', '-nostdin', '-loglevel', 'error',
      '-protocol_whitelist', 'file', ...(start > 0 ? ['-ss', start.toFixed(3)] : []), '-i', '/proc/self/fd/3', ...map, '-f', 'webvtt', 'pipe:1']);
    const child = spawn(bwrap, args, { stdio: ['ignore', 'pipe', 'ignore', fh.fd] });
    transcoder.children.add(child);
    const timer = setTimeout(() => child.kill('SIGKILL'), PROBE_MS * 2);
    const chunks = [];
    let bytes = 0;
    child.stdout.on('data', (d) => {
      bytes += d.length;
      if (bytes > SUBTITLE_BYTES) child.kill('SIGKILL'); else chunks.push(d);
    });
    const code = await new Promise((resolve) => { child.on('close', (c, sig) => resolve(sig ? -1 : c)); child.on('error', () => resolve(-1)); });
    clearTimeout(timer);
    transcoder.children.delete(child);
    if (code !== 0 || bytes > SUBTITLE_BYTES) throw new ConvertError(422, 'These subtitles cannot be read.');
    res.writeHead(200, { 'Content-Type': 'text/vtt; charset=utf-8', 'Cache-Control': 'no-store', 'X-Content-Type-Options': 'nosniff' });
    res.end(Buffer.concat(chunks));
    return 200;
  } finally {
    await fh.close().catch(() => {});
  }
}

module.exports = {
  tracksOf, sendSubtitles, Transcoder, ConvertError, planFor, plainReason, ffmpegArgsFor: ffmpegArgs };
