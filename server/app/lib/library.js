'use strict';
// The media library: the background run that fills a folder's thumbnails
// (made by thumbs/thumbnails.js), the kinds of files by name, and the
// facts of its files (filefacts.js). Listings come from the index (index/).

const fs = require('node:fs');
const path = require('node:path');
const { CMD, imageExtensions } = require('./protocol');
const { Thumbnails } = require('./thumbs/thumbnails');
const { FileFacts } = require('./filefacts');
const { toFs } = require('./fsname');
const { SETTLING_MS } = require('./facts');

const FALLBACK_IMAGE_EXTS = ['jpg', 'jpeg', 'jpe', 'png', 'gif', 'webp', 'tif', 'tiff', 'bmp',
  'heic', 'heif', 'avif', 'ico', 'svg', 'jp2', 'jxl', 'ppm', 'pgm', 'pbm', 'exr', 'hdr',
  // Camera raw photos, which the agent reads through LibRaw.
  'dng', 'cr2', 'cr3', 'crw', 'nef', 'nrw', 'arw', 'srf', 'sr2', 'raf', 'orf', 'rw2', 'pef', 'srw', 'x3f', 'kdc', 'dcr', 'mrw', 'erf'];

// Thumbnails still to make from which a folder's run keeps the machine awake.
const BIG_RUN = 50;
// Thumbnails of the background run under way for each agent.
const RUN_AHEAD = 2;
// Files whose facts are read at the same time; the reads that may wait
// (beyond them the oldest waiting are given up, to be asked again); and
// the facts remembered.
const FACT_READERS = 4;
const MAX_FACT_QUEUE = 2000;
// Facts of the fallback reader kept for this run only, and those of files
// the index has no entry for yet (see keepFacts).
const MAX_PASSING_FACTS = 1000;
// Thumbnail run entries read from the index at a time.
const RUN_CHUNK = 64;

// Names of video and music files, for the kind a listing shows before the
// content is read (the content decides once read: media probe.js).
const VIDEO_EXTS = new Set(['mp4', 'm4v', 'mov', 'qt', 'mkv', 'webm', 'avi', 'ts', 'mts', 'm2ts', 'm2t', 'tp', 'trp',
  'vob', 'mpg', 'mpeg', 'mpe', 'm1v', 'm2v', 'mp2v', 'flv', 'f4v', 'wmv', 'asf', 'ogv', '3gp', '3g2', 'mxf', 'dv',
  'rm', 'rmvb', 'nut', 'y4m', 'divx', 'evo', 'h264', 'h265', 'hevc', 'ivf', 'mj2']);
const AUDIO_EXTS = new Set(['mp3', 'm4a', 'm4b', 'aac', 'adts', 'flac', 'ogg', 'oga', 'opus', 'spx', 'wav', 'wave',
  'w64', 'aif', 'aiff', 'aifc', 'au', 'snd', 'wma', 'ac3', 'eac3', 'ec3', 'dts', 'mka', 'wv', 'ape', 'tta', 'mpc',
  'amr', 'awb', 'caf', 'mp2', 'mpa', 'm4r', 'ra', 'voc', 'mid', 'mlp', 'thd', 'tak', 'dsf', 'dff', 'gsm', 'oma']);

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
  // `index`: the library's index (index/index.js), which keeps the facts
  // and the failed thumbnails.
  constructor({ agent, roots, cacheDir, log, power, aliases, index, probe = null, thumbSize = 256, cacheLimit = 0, retryMs = 30000 }) {
    this.index = index;
    this.probe = probe;
    this.aliases = aliases;
    this.agent = agent;
    this.roots = roots;
    this.log = log;
    this.power = power;
    this.thumbSize = thumbSize;
    this.imageExts = new Set(FALLBACK_IMAGE_EXTS);
    this.thumbs = new Thumbnails({
      agent, roots, cacheDir, log, aliases, probe, cacheLimit, retryMs, failed: index.failed,
      facts: { factsOf: (real, st) => this.factsOf(real, st), factsOfOpen: (real, opened) => this.factsOfOpen(real, opened), knownFacts: (real, st) => this.knownFacts(real, st) },
    });
    this.job = null;
    this.facts = new FileFacts({
      agent, roots, log, aliases, probe, index,
      commandMissing: (name) => this.thumbs.commandMissing(name),
      noteMissing: (name) => this.thumbs.missing.set(name, Date.now()),
    });
  }

  // Thumbnails made and failed since the start.
  get stats() { return this.thumbs.stats; }

  // See Thumbnails.thumbnail.
  thumbnail(real, size, options) { return this.thumbs.thumbnail(real, size, options); }

  // Keeps the thumbnail cache under `limitBytes` (see ThumbCache.prune).
  pruneCache(limitBytes) { return this.thumbs.cache.prune(limitBytes); }

  // See FileFacts.
  factsOf(real, status = null) { return this.facts.factsOf(real, status); }

  factsOfOpen(real, opened) { return this.facts.factsOfOpen(real, opened); }

  knownFacts(real, st) { return this.facts.knownFacts(real, st); }

  pictureFacts(real, fid = null) { return this.facts.pictureFacts(real, fid); }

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

  // The kind of a file by its name alone.
  kindByName(name) {
    return kindOf(name, false, this.imageExts);
  }

  // The kind of a file at `real`, from its content when it tells.
  async kindOfFile(real) {
    const f = await this.factsOf(real);
    return kindFromFacts(kindOf(real, false, this.imageExts), f);
  }

  // Starts filling the thumbnails of one folder in the background, in
  // listing order. One folder at a time: the folder looked at last wins.
  // `source`: { total, names(from, n) } giving the folder's names in
  // listing order, a few at a time (the index's page).
  startRun(real, source, size) {
    if (this.job && this.job.folder === real && this.job.size === size && !this.job.finished) return this.job;
    if (this.job) this.stopRun();
    const job = {
      folder: real, size, total: source.total, done: 0, made: 0, failed: 0,
      startedAt: Date.now(), firstAt: null, finishedAt: null, finished: false, cancelled: false,
      awake: false, source,
    };
    this.job = job;
    this.runJob(job).catch((e) => this.log.error(`Thumbnail run failed: ${e.stack || e}`));
    return job;
  }

  // The index writes what it learns when it learns it: nothing waits.
  async flushRecords() {
    await this.thumbs.failed.flush();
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
    // The names of the chunk under way, read from the index as the run
    // reaches them.
    let chunk = { from: 0, names: [] };
    const nameAt = (i) => {
      if (i < chunk.from || i >= chunk.from + chunk.names.length) chunk = { from: i, names: job.source.names(i, RUN_CHUNK) };
      return chunk.names[i - chunk.from];
    };
    const worker = async () => {
      while (next < job.total && !job.cancelled) {
        const i = next;
        next += 1;
        const name = nameAt(i);
        if (name === undefined) { next = job.total; break; }
        await this.runOne(job, { name });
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
    const real = path.join(job.folder, entry.name);
    // A file that came or changed while the run goes on may still be being
    // written: left to the page that shows it, or the next run.
    const st = await fs.promises.stat(toFs(real)).catch(() => null);
    if (st && st.isFile() && st.mtimeMs > job.startedAt && Date.now() - st.mtimeMs < SETTLING_MS) {
      job.done += 1;
      return;
    }
    const result = await this.thumbnail(real, job.size);
    job.done += 1;
    // The index notes which files have a thumbnail and which cannot.
    if (result.made || (result.placeholder && !result.transient)) this.index.setThumb(real, result.made ? 1 : 2);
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
