'use strict';
// The media library: folder listings, file facts, and the background run
// that fills a folder's thumbnails (made by thumbs/thumbnails.js).

const fs = require('node:fs');
const path = require('node:path');
const { CMD, imageExtensions } = require('./protocol');
const { inside } = require('./safepath');
const { fromFs, toFs } = require('./fsname');
const { FactsCache, factsKey, cleanFacts } = require('./facts');
const { readFactsOf } = require('./probe');
const { openLibraryFile } = require('./filesend');
const { Thumbnails } = require('./thumbs/thumbnails');

const FALLBACK_IMAGE_EXTS = ['jpg', 'jpeg', 'jpe', 'png', 'gif', 'webp', 'tif', 'tiff', 'bmp',
  'heic', 'heif', 'avif', 'ico', 'svg', 'jp2', 'jxl', 'ppm', 'pgm', 'pbm', 'exr', 'hdr'];

// Thumbnails still to make from which a folder's run keeps the machine awake.
const BIG_RUN = 50;
// Folder listings kept, all folders together, in bytes as estimated by
// listedBytes: what the server's small heap can hold with room to spare,
// whatever the names. A folder with more is listed up to this bound.
const MAX_LISTED_BYTES = 8 * 1048576;
// Links of a folder resolved at the same time.
const LINK_BATCH = 64;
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
    this.agent = agent;
    this.roots = roots;
    this.log = log;
    this.power = power;
    this.thumbSize = thumbSize;
    this.imageExts = new Set(FALLBACK_IMAGE_EXTS);
    this.listings = new Map(); // real folder -> { mtimeMs, entries, bytes, cut }
    this.listedBytes = 0;
    this.thumbs = new Thumbnails({
      agent, roots, cacheDir, log, aliases, probe, cacheLimit, retryMs,
      facts: { factsOf: (real, st) => this.factsOf(real, st), factsOfOpen: (real, opened) => this.factsOfOpen(real, opened) },
    });
    this.job = null;
    this.facts = new FactsCache({ file: path.join(cacheDir, 'facts.json'), limit: MAX_FACTS, log });
    this.passingFacts = new Map();
    this.factsInflight = new Map(); // facts key -> promise
    this.factReaders = 0;
    this.factQueue = [];
  }

  // Thumbnails made and failed since the start.
  get stats() { return this.thumbs.stats; }

  // See Thumbnails.thumbnail.
  thumbnail(real, size, options) { return this.thumbs.thumbnail(real, size, options); }

  // Keeps the thumbnail cache under `limitBytes` (see ThumbCache.prune).
  pruneCache(limitBytes) { return this.thumbs.cache.prune(limitBytes); }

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
    await Promise.all([this.facts.flush(), this.thumbs.failed.flush()]);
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
    await this.thumbs.cache.afterRun(job.made);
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

// The kind of a file: what its content says it is, else what its name
// says when the agent reads that type of image, else a plain file.
function kindFromFacts(byName, facts) {
  if (facts && facts.kind) return facts.kind;
  return byName === 'image' ? 'image' : 'file';
}

module.exports = { Library, kindOf, kindFromFacts };
