'use strict';
// The media library: folder listings, thumbnails made by the agent and
// kept in a cache, and the background run that fills a folder's thumbnails.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { CMD, MEDIA, isNotFound, minfoArgs, thumbFacts, scaleArgs, regionArgs, imageExtensions, boundedSize } = require('./protocol');
const { inside } = require('./safepath');
const { fromFs, toFs } = require('./fsname');
const { FailMemo } = require('./failmemo');
const { Backoff } = require('./backoff');
const { tempName, tempPid, processEnded, commitAtomic } = require('./atomicfile');
const { FactsCache, factsKey, cleanFacts } = require('./facts');
const { readFactsOf, writeCover, writeFrame } = require('./probe');
const { openLibraryFile, fileIdentity, FileError } = require('./filesend');

const FALLBACK_IMAGE_EXTS = ['jpg', 'jpeg', 'jpe', 'png', 'gif', 'webp', 'tif', 'tiff', 'bmp',
  'heic', 'heif', 'avif', 'ico', 'svg', 'jp2', 'jxl', 'ppm', 'pgm', 'pbm', 'exr', 'hdr',
  // Camera raw photos, which the agent reads through LibRaw.
  'dng', 'cr2', 'cr3', 'crw', 'nef', 'nrw', 'arw', 'srf', 'sr2', 'raf', 'orf', 'rw2', 'pef', 'srw', 'x3f', 'kdc', 'dcr', 'mrw', 'erf'];

// Thumbnails still to make from which a folder's run keeps the machine awake.
const BIG_RUN = 50;
// Failed thumbnails remembered (until their file changes), all sizes together.
const MAX_FAILED = 5000;
// Folder listings kept, all folders together, in bytes as estimated by
// listedBytes: what the server's small heap can hold with room to spare,
// whatever the names. A folder with more is listed up to this bound.
const MAX_LISTED_BYTES = 8 * 1048576;
// Links of a folder resolved at the same time.
const LINK_BATCH = 64;
// A missing agent command is asked about again after this long.
const MISSING_TTL_MS = 30 * 1000;
// A cache with less room than this cannot be relied on to take a thumbnail.
const MIN_FREE_BYTES = 8 * 1048576;
// A temporary file in the cache older than this is left over, whoever made it.
const STALE_TEMP_MS = 3600 * 1000;
// Thumbnails of the background run under way for each agent.
const RUN_AHEAD = 2;
// Files whose facts are read at the same time; the reads that may wait
// (beyond them the oldest waiting are given up, to be asked again); and
// the facts remembered.
const FACT_READERS = 4;
const MAX_FACT_QUEUE = 2000;
const MAX_FACTS = 10000;
// Facts of the fallback reader kept for this run only (see keepFacts).
const MAX_PASSING_FACTS = 1000;
// How long a page of a listing waits for facts that need a file read;
// those not read by then come with `pending` (and with the next listing).
const FACTS_WAIT_MS = 250;
// Hours of age told apart when the thumbnail cache is pruned.
const AGE_BUCKETS = 24 * 90;
// The fields of a file's facts that listings carry.
const LISTED_FACTS = ['mime', 'duration', 'title', 'artist', 'album', 'albumArtist', 'truncated',
  'width', 'height', 'track', 'date', 'genre'];

// Names of video and music files, for the kind a listing shows before the
// content is read (the content decides once read: media probe.js).
const VIDEO_EXTS = new Set(['mp4', 'm4v', 'mov', 'qt', 'mkv', 'webm', 'avi', 'ts', 'mts', 'm2ts', 'm2t', 'tp', 'trp',
  'vob', 'mpg', 'mpeg', 'mpe', 'm1v', 'm2v', 'mp2v', 'flv', 'f4v', 'wmv', 'asf', 'ogv', '3gp', '3g2', 'mxf', 'dv',
  'rm', 'rmvb', 'nut', 'y4m', 'divx', 'evo', 'h264', 'h265', 'hevc', 'ivf', 'mj2']);
const AUDIO_EXTS = new Set(['mp3', 'm4a', 'm4b', 'aac', 'adts', 'flac', 'ogg', 'oga', 'opus', 'spx', 'wav', 'wave',
  'w64', 'aif', 'aiff', 'aifc', 'au', 'snd', 'wma', 'ac3', 'eac3', 'ec3', 'dts', 'mka', 'wv', 'ape', 'tta', 'mpc',
  'amr', 'awb', 'caf', 'mp2', 'mpa', 'm4r', 'ra', 'voc', 'mid', 'mlp', 'thd', 'tak', 'dsf', 'dff', 'gsm', 'oma']);

// What one entry of a listing costs the heap, about: its name (a byte a
// character, two when it holds any beyond Latin-1) and the entry around it.
function listedBytes(entry) {
  return (/[^\x00-\xff]/.test(entry.name) ? 2 : 1) * entry.name.length + 64;
}

function kindOf(name, isDir, imageExts) {
  if (isDir) return 'folder';
  const ext = path.extname(name).slice(1).toLowerCase();
  if (ext === 'pdf') return 'pdf';
  if (imageExts.has(ext)) return 'image';
  if (VIDEO_EXTS.has(ext)) return 'video';
  if (AUDIO_EXTS.has(ext)) return 'audio';
  return 'file';
}

class Library {
  constructor({ agent, roots, cacheDir, log, power, aliases, probe = null, thumbSize = 256, cacheLimit = 0, retryMs = 30000 }) {
    this.probe = probe;
    this.aliases = aliases;
    this.cacheLimit = cacheLimit;
    this.agent = agent;
    this.roots = roots;
    this.cacheDir = cacheDir;
    this.log = log;
    this.power = power;
    this.thumbSize = thumbSize;
    this.imageExts = new Set(FALLBACK_IMAGE_EXTS);
    this.listings = new Map(); // real folder -> { mtimeMs, entries, bytes, cut }
    this.listedBytes = 0;
    // The cache's size as last counted, and what was made since.
    this.cacheBytes = null;
    this.inflight = new Map(); // cache key -> { work: promise, demand } (see pool.js)
    fs.mkdirSync(cacheDir, { recursive: true, mode: 0o700 });
    // Keyed like the cache: path, size, modification time, thumbnail size.
    // Only failures that the file itself causes (the agent answered an
    // error about it) are remembered, across restarts, until the file
    // changes. One that says nothing about the file (a time-out, an agent
    // that ended or restarted, a full disk, a cache that cannot be written)
    // is tried again later, after a pause that grows with each such
    // failure of the same file: a file that kills agents is not given to
    // them in a tight loop.
    this.failed = new FailMemo({ file: path.join(cacheDir, 'failed.json'), limit: MAX_FAILED, log });
    this.retry = new Backoff({ baseMs: retryMs, limit: MAX_FAILED });
    this.missing = new Map(); // agent command -> time it answered "Command not found"
    this.job = null;
    this.stats = { made: 0, failed: 0 };
    this.facts = new FactsCache({ file: path.join(cacheDir, 'facts.json'), limit: MAX_FACTS, log });
    this.passingFacts = new Map();
    this.factsInflight = new Map(); // facts key -> promise
    // What minfo said of the files thumbnails were made of (thumbFacts of
    // protocol.js), keyed like the cache but for the thumbnail size: a
    // second size, or a thumbnail made again, needs scale alone.
    this.thumbInfo = new Map(); // key -> facts, least recently used first
    this.factReaders = 0;
    this.factQueue = [];
  }

  // Runs `work` when one of the few readers of facts is free. The reads
  // asked for last go first: a page looked at now does not wait behind
  // the files of one looked at before. Past MAX_FACT_QUEUE the oldest
  // waiting is given up (it rejects).
  async withFactReader(work) {
    if (this.factReaders >= FACT_READERS) {
      await new Promise((resolve, reject) => {
        this.factQueue.push({ resolve, reject });
        if (this.factQueue.length > MAX_FACT_QUEUE) this.factQueue.shift().reject(new Error('Too many files waiting'));
      });
    }
    this.factReaders += 1;
    try {
      return await work();
    } finally {
      this.factReaders -= 1;
      const next = this.factQueue.pop();
      if (next) next.resolve();
    }
  }

  // The facts of a file of the library from its content (see media.js):
  // remembered while the file stays the same, read through one open
  // descriptor otherwise. Null for what is not a plain file or cannot be
  // read. `status`: the file's status just taken by the caller, which
  // finds the remembered facts without another look at the file.
  async factsOf(real, status = null) {
    let st = status;
    if (!st) {
      try { st = await fs.promises.stat(toFs(real)); } catch { return null; }
    }
    if (!st.isFile()) return null;
    const key = factsKey(real, st);
    const known = this.knownFacts(key);
    if (known) return known;
    if (this.factsInflight.has(key)) return this.factsInflight.get(key);
    const work = this.withFactReader(async () => {
      if (this.knownFacts(key)) return this.knownFacts(key);
      let opened;
      try { opened = await openLibraryFile(this.roots, real); } catch { return null; }
      try {
        // Kept under the key of what was read.
        return this.keepFacts(factsKey(real, opened.st), await readFactsOf(this.probe, real, opened));
      } catch (e) {
        this.log.warn(`Facts of ${real} not read: ${e.code || e.message}`);
        return null;
      } finally {
        await opened.fh.close().catch(() => {});
      }
    }).catch(() => null).finally(() => this.factsInflight.delete(key));
    this.factsInflight.set(key, work);
    return work;
  }

  // Learns the image types the agent can read, when it can tell.
  async learnFormats() {
    const reply = await this.agent.request(CMD.FORMATS);
    const exts = imageExtensions(reply.res);
    if (exts) {
      for (const ext of exts) this.imageExts.add(ext);
      this.log.info(`Agent reads ${reply.res.image.length} image formats`);
    } else {
      this.log.warn(`No format list from the agent (${reply.err}); using the built-in list`);
    }
  }

  // Folder entries ({ name, kind }), sorted: folders first, then by name.
  // Hidden entries, links that lead out of the library and anything but
  // files and folders are left out; names that are not UTF-8 are kept (see
  // fsname.js). Only the kind is known here (from the folder itself, so a
  // folder of thousands lists fast); `describe` adds the path, size and
  // time for the entries a page shows. Listings are kept while the
  // folder's modification time stays, all of them within MAX_LISTED_BYTES;
  // the folder is read an entry at a time and no further than that bound
  // (the listing is then `cut`, and the log says so once).
  async list(real) {
    return (await this.listing(real)).entries;
  }

  async listing(real) {
    const st = await fs.promises.stat(toFs(real));
    if (!st.isDirectory()) {
      const e = new Error('Not a folder');
      e.status = 400;
      throw e;
    }
    const cached = this.listings.get(real);
    if (cached && cached.mtimeMs === st.mtimeMs) {
      // Looked at now: the last to go.
      this.listings.delete(real);
      this.listings.set(real, cached);
      return cached;
    }
    this.forgetListing(real);
    const roots = this.roots.realRoots().map((r) => r.real);
    const entries = [];
    const links = [];
    let bytes = 0;
    let cut = false;
    const dir = await fs.promises.opendir(toFs(real), { encoding: 'buffer', bufferSize: 64 });
    try {
      for await (const d of dir) {
        const name = fromFs(d.name);
        if (name.startsWith('.')) continue;
        const entry = { name, kind: null };
        if (d.isSymbolicLink()) links.push(entry);
        else if (d.isDirectory() || d.isFile()) entry.kind = kindOf(name, d.isDirectory(), this.imageExts);
        else continue;
        bytes += listedBytes(entry);
        if (bytes > MAX_LISTED_BYTES) { cut = true; break; }
        entries.push(entry);
      }
    } finally {
      await dir.close().catch(() => {});
    }
    if (cut) this.log.warn(`Listing of ${real} cut at ${entries.length} entries: the folder holds more than the server keeps`);
    // Links count by what they lead to, and only when that is inside.
    for (let i = 0; i < links.length; i += LINK_BATCH) {
      await Promise.all(links.slice(i, i + LINK_BATCH).map(async (entry) => {
        try {
          const target = fromFs(await fs.promises.realpath(toFs(path.join(real, entry.name)), { encoding: 'buffer' }));
          const s = await fs.promises.stat(toFs(target));
          if (roots.some((r) => inside(target, r)) && (s.isFile() || s.isDirectory())) {
            entry.kind = kindOf(entry.name, s.isDirectory(), this.imageExts);
          }
        } catch { /* broken link */ }
      }));
    }
    const shown = entries.filter((e) => e.kind !== null);
    const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
    shown.sort((a, b) => ((a.kind === 'folder') !== (b.kind === 'folder')
      ? (a.kind === 'folder' ? -1 : 1) : collator.compare(a.name, b.name)));
    let kept = 0;
    for (const e of shown) kept += listedBytes(e);
    const listing = { mtimeMs: st.mtimeMs, entries: shown, bytes: kept, cut };
    // The server runs with a small heap: the listings of other folders go,
    // those looked at least recently first, until this one fits.
    for (const key of this.listings.keys()) {
      if (this.listedBytes + kept <= MAX_LISTED_BYTES) break;
      this.forgetListing(key);
    }
    this.listings.set(real, listing);
    this.listedBytes += kept;
    return listing;
  }

  forgetListing(real) {
    const l = this.listings.get(real);
    if (!l) return;
    this.listedBytes -= l.bytes;
    this.listings.delete(real);
  }

  // Path, size and modification time for the entries of the folder
  // `real` that a page shows; entries that vanished since the listing are
  // left out of the result. Files get their kind from their content where
  // it tells (a video named .jpg is a video), and the facts of video and
  // music: those known at once, and those read within FACTS_WAIT_MS (the
  // reads go on meanwhile); an entry whose facts are still being read
  // comes with `pending`, so that one slow file delays only itself.
  async describe(real, entries) {
    const paths = entries.map((e) => path.join(real, e.name));
    const stats = await Promise.all(paths.map((p) => fs.promises.stat(toFs(p)).catch(() => null)));
    // undefined: not known yet.
    const facts = stats.map((s, i) => (s && s.isFile() ? this.knownFacts(factsKey(paths[i], s)) : null));
    const reads = [];
    stats.forEach((s, i) => {
      if (facts[i] !== undefined) return;
      reads.push(this.factsOf(paths[i], s).then((f) => { facts[i] = f; }));
    });
    let timer;
    if (reads.length) {
      await Promise.race([Promise.all(reads), new Promise((resolve) => { timer = setTimeout(resolve, FACTS_WAIT_MS); })]);
      clearTimeout(timer);
    }
    return entries.flatMap((e, i) => {
      const s = stats[i];
      if (!s) return [];
      const out = { name: e.name, path: paths[i], kind: e.kind, size: s.isFile() ? s.size : null, mtime: Math.floor(s.mtimeMs) };
      const f = facts[i];
      if (f) {
        out.kind = kindFromFacts(e.kind, f);
        for (const k of LISTED_FACTS) if (f[k] !== undefined) out[k] = f[k];
      } else if (f === undefined) {
        out.pending = true;
      }
      return [out];
    });
  }

  // The facts of a file already open ({ fh, st } of openLibraryFile):
  // those remembered for this very version of it, else read through the
  // same descriptor.
  async factsOfOpen(real, { fh, st }) {
    const key = factsKey(real, st);
    const known = this.knownFacts(key);
    if (known) return known;
    return this.keepFacts(key, await this.withFactReader(() => readFactsOf(this.probe, real, { fh, st })));
  }

  // The facts remembered under `key`; undefined when none are.
  knownFacts(key) {
    return this.facts.get(key) || this.passingFacts.get(key);
  }

  // Keeps the facts just read, cleaned and bounded as the record keeps
  // them, and gives them. The probe's go into the record; those of the
  // fallback reader (the probe missing, busy or slow) only into memory for
  // this run, so that the probe reads the file once it is back.
  keepFacts(key, raw) {
    const facts = cleanFacts(raw) || { kind: null, mime: null };
    if (raw && raw.passing) {
      this.passingFacts.delete(key);
      this.passingFacts.set(key, facts);
      if (this.passingFacts.size > MAX_PASSING_FACTS) this.passingFacts.delete(this.passingFacts.keys().next().value);
    } else {
      this.facts.set(key, facts);
    }
    return facts;
  }

  // The kind of a file at `real`, from its content when it tells.
  async kindOfFile(real) {
    const f = await this.factsOf(real);
    return kindFromFacts(kindOf(real, false, this.imageExts), f);
  }

  cacheFile(real, st, size, page = null) {
    // Hashed as bytes: two names that differ only in bytes that are not
    // UTF-8 have thumbnails of their own.
    const key = crypto.createHash('sha1').update(toFs(real))
      .update(`\0${st.size}\0${st.mtimeMs}\0${st.ino}\0${size}\0${page ?? ''}`).digest('hex');
    return { key, file: path.join(this.cacheDir, key.slice(0, 2), `${key}.jpg`) };
  }

  commandMissing(name) {
    const at = this.missing.get(name);
    return at !== undefined && Date.now() - at < MISSING_TTL_MS;
  }

  // The thumbnail of a file or folder inside the library, at most size
  // pixels on its longer side. Resolves with { file } for a JPEG in the
  // cache, { vanished: true } when the file is gone, or { placeholder, reason }
  // when the agent cannot make one.
  // `page` picks a page of a document or an image of a multi-image file;
  // without it the first page, or the image that fits the size best.
  // `urgent`: a page waits for it; `signal` aborts when that page goes
  // away, and with nobody else waiting the work is dropped if it has not
  // begun ({ withdrawn: true }).
  // `maxPixels` bounds the picture made (a large view). `region` ({ x, y,
  // w, h }) asks for that part of an image scaled to a longer side of
  // `size` instead of the whole (a viewer zoomed past its largest view).
  async thumbnail(real, size, { urgent = false, page = null, signal = null, maxPixels = 0, region = null } = {}) {
    let st;
    try { st = await fs.promises.stat(toFs(real)); } catch { return { vanished: true }; }
    const part = region ? `${page ?? ''}@${region.x},${region.y},${region.w},${region.h}` : page;
    const { key, file } = this.cacheFile(real, st, size, part);
    try {
      const hit = await fs.promises.stat(file);
      // A thumbnail in use is fresh for the cache's pruning.
      if (Date.now() - hit.mtimeMs > 86400 * 1000) {
        const now = new Date();
        fs.promises.utimes(file, now, now).catch(() => {});
      }
      return { file, cached: true };
    } catch { /* not made yet */ }
    const failure = this.failed.get(key);
    if (failure) return { placeholder: true, reason: failure.reason, remembered: true };
    const pause = this.retry.pausing(key);
    if (pause) return { placeholder: true, transient: true, reason: pause.reason };
    const running = this.inflight.get(key);
    if (running && !running.demand.dropped) {
      running.demand.want({ urgent, signal });
      return running.work;
    }
    const demand = this.agent.demand();
    demand.want({ urgent, signal });
    const infoKey = `${factsKey(real, st)}\0${page ?? ''}`;
    const work = this.makeThumbnail({ real, st, size, file, demand, page, infoKey, maxPixels, region })
      .catch((e) => {
        // A cache that cannot be written must not break pages or the run.
        this.log.error(`Thumbnail of ${real}: ${e.message}`);
        return { placeholder: true, transient: true, reason: e.message };
      })
      .then((result) => {
        if (!result.placeholder) this.retry.forget(key);
        else if (!result.transient) { this.retry.forget(key); this.failed.add(key, result.reason); }
        else if (!result.busy && !result.withdrawn) this.retry.failed(key, result.reason);
        return result;
      })
      .finally(() => { if (this.inflight.get(key)?.work === work) this.inflight.delete(key); });
    this.inflight.set(key, { work, demand });
    return work;
  }

  // `task`: { real, st, size, file, demand, page, infoKey } (see thumbnail).
  async makeThumbnail(task) {
    if (this.commandMissing(CMD.MINFO) || this.commandMissing(CMD.SCALE)) {
      return { placeholder: true, transient: true, reason: 'Thumbnails are not available from this agent' };
    }
    const facts = await this.factsOf(task.real, task.st);
    if (task.region && !(facts && facts.kind === 'image')) return { placeholder: true, reason: 'Only a picture has parts to show' };
    if (facts && facts.kind === 'audio' && facts.cover) {
      return this.makeCoverThumbnail({ ...task, page: null, infoKey: `${task.infoKey}\0cover` });
    }
    if (facts && facts.kind === 'video' && this.probe && this.probe.available) return this.makeFrameThumbnail(task);
    // The agent reads the file checked here and no other: a folder of the
    // path swapped for a link meanwhile leads it nowhere (see protocol.js).
    let fid;
    try {
      fid = await fileIdentity(this.roots, task.real);
    } catch (e) {
      if (!(e instanceof FileError)) throw e;
      return e.status === 404 ? { vanished: true } : { placeholder: true, transient: true, reason: e.message };
    }
    return this.aliases.with(task.real, (named) => this.makeThumbnailOf({ ...task, fid }, named));
  }

  // What minfo says of `named` for a thumbnail: remembered under `infoKey`,
  // else asked. Resolves with { facts } or with the result to give instead.
  async thumbInfoOf(named, { infoKey, page, demand, fid }) {
    const known = this.thumbInfo.get(infoKey);
    if (known) {
      this.thumbInfo.delete(infoKey);
      this.thumbInfo.set(infoKey, known);
      return { facts: known };
    }
    const info = await this.agent.request(CMD.MINFO, minfoArgs(named, page ?? 0, fid), { demand });
    if (isNotFound(info)) {
      this.missing.set(CMD.MINFO, Date.now());
      return { result: { placeholder: true, transient: true, reason: 'Thumbnails are not available from this agent' } };
    }
    if (info.busy || info.withdrawn) return { result: passing(info) };
    if (info.err) return { result: { placeholder: true, transient: Boolean(info.transient), reason: info.err } };
    const facts = thumbFacts(info.res);
    if (!facts) return { result: { vanished: true } };
    this.thumbInfo.set(infoKey, facts);
    if (this.thumbInfo.size > MAX_FACTS) this.thumbInfo.delete(this.thumbInfo.keys().next().value);
    return { facts };
  }

  // Music with cover art: the picture is copied out of the file (through
  // the descriptor its facts are read from, with no more than a small
  // buffer) into a private temporary file, which the agent scales.
  async makeCoverThumbnail(task) {
    const { real, file } = task;
    let opened;
    try { opened = await openLibraryFile(this.roots, real); } catch { return { vanished: true }; }
    await fs.promises.mkdir(path.dirname(file), { recursive: true });
    const cover = `${tempName(file)}.tmp`;
    try {
      const facts = await this.factsOfOpen(real, opened);
      if (!facts.cover) return { placeholder: true, reason: 'No cover art' };
      if (facts.cover.probe) {
        await writeCover(this.probe, real, opened.st, cover);
        return await this.makeThumbnailOf(task, cover);
      }
      const { offset, length } = facts.cover;
      const from = fs.createReadStream(null, { fd: opened.fh, start: offset, end: offset + length - 1, autoClose: false, emitClose: false });
      const to = fs.createWriteStream(cover, { flags: fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW, mode: 0o600 });
      await require('node:stream/promises').pipeline(from, to);
      return await this.makeThumbnailOf(task, cover);
    } catch (e) {
      return { placeholder: true, transient: true, reason: `Cover art cannot be read: ${e.code || e.message}` };
    } finally {
      await opened.fh.close().catch(() => {});
      await fs.promises.rm(cover, { force: true });
    }
  }

  // Videos: a still the probe decodes from the file itself (the frame a
  // tenth of the way in, or a later one where that is black), written as
  // the thumbnail's JPEG; the agent is not asked.
  async makeFrameThumbnail(task) {
    const { real, file } = task;
    let opened;
    try { opened = await openLibraryFile(this.roots, real); } catch { return { vanished: true }; }
    await opened.fh.close().catch(() => {});
    await fs.promises.mkdir(path.dirname(file), { recursive: true });
    const temp = tempName(file);
    const side = task.maxPixels ? boundedSize(this.knownFacts(factsKey(real, opened.st)) || {}, task.size, task.maxPixels) : task.size;
    const reply = await writeFrame(this.probe, real, opened.st, temp, side);
    if (reply.busy) return passing(reply);
    if (!reply.res) {
      await fs.promises.unlink(temp).catch(() => {});
      this.stats.failed += 1;
      const reason = reply.err || 'No still of the video';
      // A file that changed meanwhile is asked about again as it is now.
      if (reply.transient || reply.err === 'The file changed') return { placeholder: true, transient: true, reason };
      this.log.warn(`No thumbnail for ${real}: ${reason}`);
      return { placeholder: true, reason };
    }
    try {
      await commitAtomic(temp, file);
    } catch (e) {
      await fs.promises.unlink(temp).catch(() => {});
      return { placeholder: true, transient: true, reason: `Thumbnail cannot be kept: ${e.code || e.message}` };
    }
    this.stats.made += 1;
    if (this.cacheBytes !== null) this.cacheBytes += (await fs.promises.stat(file).catch(() => ({ size: 0 }))).size;
    return { file, made: true };
  }

  // `named` is the path the agent is given for `task.real`.
  async makeThumbnailOf(task, named) {
    const { real, file, demand, page } = task;
    // Made first: between minfo's answer and the scale request nothing
    // waits, so a page's scale is queued before the agent takes more work.
    await fs.promises.mkdir(path.dirname(file), { recursive: true });
    const { facts, result } = await this.thumbInfoOf(named, task);
    if (result) return result;
    // A large view is bounded by its pixels, whatever its side.
    const size = task.maxPixels ? boundedSize(facts, task.size, task.maxPixels) : task.size;
    const temp = tempName(file);
    const { region } = task;
    if (region && facts.mtype !== MEDIA.IMAGE) return { placeholder: true, reason: 'Only a picture has parts to show' };
    const [command, args] = region
      ? [CMD.REGION, regionArgs({ spath: named, tpath: temp, index: page ?? 0, side: size, ...region, fid: task.fid })]
      : [CMD.SCALE, scaleArgs({ spath: named, tpath: temp, facts, size, page, fid: task.fid })];
    const reply = await this.agent.request(command, args, { demand });
    if (isNotFound(reply)) {
      this.missing.set(command, Date.now());
      return { placeholder: true, transient: true, reason: 'Thumbnails are not available from this agent' };
    }
    if (reply.busy || reply.withdrawn) return passing(reply);
    if (reply.err || !(reply.res > 0)) {
      await fs.promises.unlink(temp).catch(() => {});
      this.stats.failed += 1;
      const reason = reply.err || 'Empty thumbnail';
      // Gone between listing and thumbnailing: not a failure to remember.
      try { await fs.promises.stat(toFs(real)); } catch { return { vanished: true }; }
      // An agent that overran its time or ended says nothing about the
      // file, nor does one that could not write into a full or closed cache.
      const trouble = reply.transient ? null : await this.cacheTrouble(path.dirname(file));
      if (reply.transient || trouble) {
        this.log.warn(`No thumbnail for ${real} this time: ${reason}${trouble ? ` (${trouble})` : ''}`);
        return { placeholder: true, transient: true, reason };
      }
      this.log.warn(`No thumbnail for ${real}: ${reason}`);
      return { placeholder: true, reason };
    }
    try {
      await commitAtomic(temp, file);
    } catch (e) {
      return { placeholder: true, transient: true, reason: `Thumbnail cannot be kept: ${e.code || e.message}` };
    }
    this.stats.made += 1;
    if (this.cacheBytes !== null) this.cacheBytes += (await fs.promises.stat(file).catch(() => ({ size: 0 }))).size;
    return { file, made: true };
  }

  // Why the cache folder `dir` cannot take a thumbnail now, or null.
  async cacheTrouble(dir) {
    try {
      await fs.promises.access(dir, fs.constants.W_OK);
      const st = await fs.promises.statfs(dir);
      if (st.bavail * st.bsize < MIN_FREE_BYTES) return 'the cache\'s disk is full';
      return null;
    } catch (e) {
      return `the cache cannot be written: ${e.code || e.message}`;
    }
  }

  // Starts filling the thumbnails of one folder in the background, in
  // listing order. One folder at a time: the folder looked at last wins.
  startRun(real, entries, size) {
    if (this.job && this.job.folder === real && this.job.size === size && !this.job.finished) return this.job;
    if (this.job) this.stopRun();
    const job = {
      folder: real, size, total: entries.length, done: 0, made: 0, failed: 0,
      startedAt: Date.now(), firstAt: null, finishedAt: null, finished: false, cancelled: false,
      awake: false, entries,
    };
    this.job = job;
    this.runJob(job).catch((e) => this.log.error(`Thumbnail run failed: ${e.stack || e}`));
    return job;
  }

  // Writes what the records learnt since their last write (they wait a
  // moment after each change): a stop loses nothing of them.
  async flushRecords() {
    await Promise.all([this.facts.flush(), this.failed.flush()]);
  }

  stopRun() {
    const job = this.job;
    if (!job) return;
    job.cancelled = true;
    if (job.awake) { job.awake = false; this.power.release(); }
  }

  // Twice as many thumbnails at a time as there are agents, each taken in
  // listing order: one at each agent and one waiting for it, so that an
  // agent that is done finds its next request at once rather than after
  // the server has handled its answer (which on a busy machine waits its
  // turn). Page requests still go ahead of them in the agents' queue.
  async runJob(job) {
    this.log.info(`Thumbnail run for ${job.folder}: ${job.total} entries`);
    let next = 0;
    const worker = async () => {
      while (next < job.entries.length && !job.cancelled) {
        const i = next;
        next += 1;
        await this.runOne(job, job.entries[i]);
      }
    };
    await Promise.all(Array.from({ length: RUN_AHEAD * Math.max(1, this.agent.size || 1) }, worker));
    job.finished = true;
    job.finishedAt = Date.now();
    if (job.awake) { job.awake = false; this.power.release(); }
    // The cache is counted again only when what was made may have taken
    // it past its limit.
    if (job.made > 0 && this.cacheLimit && !(this.cacheBytes !== null && this.cacheBytes <= this.cacheLimit)) {
      await this.pruneCache(this.cacheLimit);
    }
    if (!job.cancelled) {
      this.log.info(`Thumbnail run for ${job.folder} done: ${job.made} made, ${job.failed} without, ` +
        `${job.finishedAt - job.startedAt} ms`);
    }
  }

  async runOne(job, entry) {
    const result = await this.thumbnail(path.join(job.folder, entry.name), job.size);
    job.done += 1;
    if (result.file) {
      if (result.made) job.made += 1;
      if (job.firstAt === null) job.firstAt = Date.now();
    } else if (result.placeholder) {
      job.failed += 1;
    }
    // Long work ahead: keep the machine awake until the run ends.
    if (!result.cached && !job.awake && !job.cancelled && job.total - job.done >= BIG_RUN) {
      job.awake = true;
      this.power.hold(`thumbnails for ${job.folder}`);
    }
  }

  // Each file of the cache's folders (one folder read at a time, so
  // that a large cache never sits in the heap): `visit(file, name, st)`
  // for the plain files of this user, links not followed.
  async eachCached(visit) {
    let dirs;
    try { dirs = await fs.promises.readdir(this.cacheDir, { withFileTypes: true }); } catch { return; }
    for (const d of dirs) {
      if (!d.isDirectory()) continue;
      const dir = path.join(this.cacheDir, d.name);
      let names;
      try { names = await fs.promises.readdir(dir); } catch { continue; }
      for (const name of names) {
        const file = path.join(dir, name);
        const st = await fs.promises.lstat(file).catch(() => null);
        if (st && st.isFile() && st.uid === process.getuid()) await visit(file, name, st);
      }
    }
  }

  // Keeps the thumbnail cache under `limitBytes`: the thumbnails used least
  // recently go first (told apart by the hour), down to four fifths of the
  // limit. Temporary files that a killed process left behind go too (see
  // atomicfile.js): those of a process that has ended, and any an hour
  // old. Two passes over the folders, the first counting bytes by age, the
  // second removing the oldest: what is held does not grow with the cache.
  async pruneCache(limitBytes) {
    const now = Date.now();
    const age = (st) => Math.max(0, Math.min(AGE_BUCKETS, Math.floor((now - st.mtimeMs) / 3600000)));
    const byAge = new Float64Array(AGE_BUCKETS + 1);
    let total = 0;
    let stale = 0;
    await this.eachCached(async (file, name, st) => {
      const pid = tempPid(name);
      if (pid !== null) {
        if (now - st.mtimeMs > STALE_TEMP_MS || processEnded(pid, false)) {
          await fs.promises.unlink(file).then(() => { stale += 1; }, () => {});
        }
        return;
      }
      byAge[age(st)] += st.size;
      total += st.size;
    });
    this.cacheBytes = total;
    if (stale) this.log.info(`Removed ${stale} stale temporary files from the thumbnail cache`);
    if (total <= limitBytes) return;
    // Everything older than `cutoff` goes, and of that hour `partly` bytes.
    const excess = total - limitBytes * 0.8;
    let cutoff = AGE_BUCKETS;
    let older = 0;
    while (cutoff > 0 && older + byAge[cutoff] < excess) { older += byAge[cutoff]; cutoff -= 1; }
    let partly = excess - older;
    let removed = 0;
    await this.eachCached(async (file, name, st) => {
      if (tempPid(name) !== null) return;
      const a = age(st);
      if (a < cutoff || (a === cutoff && partly <= 0)) return;
      if (a === cutoff) partly -= st.size;
      await fs.promises.unlink(file).then(() => { removed += 1; total -= st.size; }, () => {});
    });
    this.cacheBytes = total;
    this.log.info(`Thumbnail cache pruned: ${removed} removed, ${Math.round(total / 1048576)} MB kept`);
  }

  progress() {
    const j = this.job;
    if (!j) return { running: false };
    return {
      folder: j.folder, total: j.total, done: j.done, made: j.made, failed: j.failed,
      running: !j.finished && !j.cancelled,
      elapsedMs: (j.finishedAt || Date.now()) - j.startedAt,
      firstMs: j.firstAt === null ? null : j.firstAt - j.startedAt,
      // Agent requests waiting for an agent, pages' and the run's.
      waiting: this.agent.waiting,
    };
  }
}

// No thumbnail for a reason that says nothing about the file and is not
// worth a pause: the agents are too busy, or nobody waits any more.
function passing(reply) {
  return { placeholder: true, transient: true, busy: reply.busy, withdrawn: reply.withdrawn, reason: reply.err };
}

// The kind of a file: what its content says it is, else what its name
// says when the agent reads that type of image, else a plain file.
function kindFromFacts(byName, facts) {
  if (facts && facts.kind) return facts.kind;
  return byName === 'image' ? 'image' : 'file';
}

module.exports = { Library, kindOf, kindFromFacts };
